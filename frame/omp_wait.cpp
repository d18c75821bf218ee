// Idle OpenMP threads wait passively. The OpenMP runtime (loaded with XGBoost
// and LibTorch) reads its wait policy once, in its constructor before main;
// by default its idle threads spin, which on small tables or a busy machine
// costs many times the CPU of the work. The C library's own start-up sets the
// environment back to the one the process was started with, after the
// executable's preinit functions and before the libraries' constructors, so
// a setenv there is lost. Instead a program that has the runtime loaded and
// whose user chose no policy starts itself once more with the passive one,
// before any library has started; its own constructor (run after the
// libraries') then puts the environment back as the user had it, for child
// processes.
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kPolicy[] = "OMP_WAIT_POLICY";
// Set for the restart: what the policy was before ("absent" or "empty").
constexpr char kBefore[] = "VGF_OMP_WAIT_BEFORE";

bool named(const char* entry, const char* name) {
    const std::size_t n = std::strlen(name);
    return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

const char* value_in(char** envp, const char* name) {
    for (char** e = envp; *e; ++e)
        if (named(*e, name)) return *e + std::strlen(name) + 1;
    return nullptr;
}

bool openmp_loaded() {
    return dl_iterate_phdr(
               [](dl_phdr_info* info, std::size_t, void*) {
                   return info->dlpi_name && std::strstr(info->dlpi_name, "/libgomp.so") ? 1 : 0;
               },
               nullptr) != 0;
}

void choose_passive_wait(int, char** argv, char** envp) {
    if (!argv || !envp) return;
    const char* policy = value_in(envp, kPolicy);
    if ((policy && *policy) || value_in(envp, kBefore) || !openmp_loaded()) return;
    char self[PATH_MAX];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return;
    self[len] = '\0';
    std::size_t count = 0;
    while (envp[count]) ++count;
    char** env = static_cast<char**>(std::malloc((count + 3) * sizeof(char*)));
    if (!env) return;
    std::size_t k = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (!named(envp[i], kPolicy)) env[k++] = envp[i];
    static char passive[] = "OMP_WAIT_POLICY=PASSIVE";
    static char was_absent[] = "VGF_OMP_WAIT_BEFORE=absent";
    static char was_empty[] = "VGF_OMP_WAIT_BEFORE=empty";
    env[k++] = passive;
    env[k++] = policy ? was_empty : was_absent;
    env[k] = nullptr;
    execve(self, argv, env);
    std::free(env);  // not restarted: carry on with the runtime's default
}

__attribute__((constructor)) void restore_environment() {
    const char* before = std::getenv(kBefore);
    if (!before) return;
    if (std::strcmp(before, "empty") == 0) setenv(kPolicy, "", 1);
    else if (std::strcmp(before, "absent") == 0) unsetenv(kPolicy);
    unsetenv(kBefore);
}

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const vgf_choose_passive_wait)(int, char**, char**) =
    choose_passive_wait;

// Named to the linker by every program (see frame/CMakeLists.txt), which pulls
// this file out of the library.
extern "C" void vgf_omp_wait_anchor() {}
