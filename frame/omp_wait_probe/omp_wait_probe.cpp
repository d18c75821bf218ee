// Test helper: a program with the OpenMP runtime loaded that prints the wait
// policy its environment now holds and has the runtime display its settings
// on standard error.
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

int main() {
    for (const char* name : {"OMP_WAIT_POLICY", "VGF_OMP_WAIT_BEFORE"}) {
        const char* value = std::getenv(name);
        std::printf("%s %s\n", name, value ? value : "(unset)");
    }
    omp_display_env(1);
    return 0;
}
