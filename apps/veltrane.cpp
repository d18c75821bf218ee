// veltrane: the driver's start-up, then the launcher around the program's main.
#include "driver/constants.h"
#include "driver/main.h"
#include "frame/launcher.h"
#include "reporting/reporting.h"
#include "reporting/template_loader.h"

int main(int argc, char** argv) {
    vgf::templates::register_compiled_templates();
    vgf::reporting::install();
    vgf::driver::startup(argc > 0 ? argv[0] : "veltrane");
    return vgf::launch(vgf::driver::main, argc, argv);
}
