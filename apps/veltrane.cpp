// veltrane: the launcher around the program's main.
#include "driver/main.h"
#include "frame/launcher.h"
#include "reporting/reporting.h"

int main(int argc, char** argv) {
    vgf::reporting::install();
    return vgf::launch(vgf::driver::main, argc, argv);
}
