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
// processes. The restart runs the same file with the same words, so it is
// left out when the kernel started another file (the dynamic loader run by
// hand); the marker it leaves holds the process id, so a marker that came
// with the user's environment is not taken for one.
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kPolicy[] = "OMP_WAIT_POLICY";
// Set for the restart: "PID,absent" or "PID,empty" (what the policy was
// before), followed by ",VALUE" when the user's environment held a marker.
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

// The marker's policy part when it was set for this process, else nullptr;
// `stray` receives what follows it (the user's own marker), if anything.
const char* own_marker(const char* value, const char** stray) {
    if (!value) return nullptr;
    char* end = nullptr;
    const long pid = std::strtol(value, &end, 10);
    if (end == value || *end != ',' || pid != static_cast<long>(getpid())) return nullptr;
    const char* state = end + 1;
    const char* comma = std::strchr(state, ',');
    *stray = comma ? comma + 1 : nullptr;
    return state;
}

bool state_is(const char* state, const char* word) {
    const std::size_t n = std::strlen(word);
    return std::strncmp(state, word, n) == 0 && (state[n] == '\0' || state[n] == ',');
}

// The file the kernel started (/proc/self/exe) is this program: the kernel
// then loaded the dynamic loader beside it and says where (AT_BASE). Started
// as `ld.so PROGRAM`, the kernel's program is the loader, with no base.
bool started_as_itself() { return getauxval(AT_BASE) != 0; }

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
    const char* marker = value_in(envp, kBefore);
    const char* stray = nullptr;
    if ((policy && *policy) || own_marker(marker, &stray) || !openmp_loaded() || !started_as_itself()) return;
    char self[PATH_MAX];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return;
    self[len] = '\0';
    std::size_t count = 0;
    while (envp[count]) ++count;
    char** env = static_cast<char**>(std::malloc((count + 3) * sizeof(char*)));
    const std::size_t marker_size = sizeof kBefore + 32 + (marker ? std::strlen(marker) : 0);
    char* own = static_cast<char*>(std::malloc(marker_size));
    if (!env || !own) {
        std::free(env);
        std::free(own);
        return;
    }
    std::snprintf(own, marker_size, "%s=%ld,%s%s%s", kBefore, static_cast<long>(getpid()),
                  policy ? "empty" : "absent", marker ? "," : "", marker ? marker : "");
    std::size_t k = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (!named(envp[i], kPolicy) && !named(envp[i], kBefore)) env[k++] = envp[i];
    static char passive[] = "OMP_WAIT_POLICY=PASSIVE";
    env[k++] = passive;
    env[k++] = own;
    env[k] = nullptr;
    execve(self, argv, env);
    std::free(own);
    std::free(env);  // not restarted: carry on with the runtime's default
}

__attribute__((constructor)) void restore_environment() {
    const char* stray = nullptr;
    const char* before = own_marker(std::getenv(kBefore), &stray);
    if (!before) return;  // not set by this process's start: the user's own
    if (state_is(before, "empty")) setenv(kPolicy, "", 1);
    else if (state_is(before, "absent")) unsetenv(kPolicy);
    if (stray) setenv(kBefore, std::string(stray).c_str(), 1);
    else unsetenv(kBefore);
}

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const vgf_choose_passive_wait)(int, char**, char**) =
    choose_passive_wait;

// Named to the linker by every program (see frame/CMakeLists.txt), which pulls
// this file out of the library.
extern "C" void vgf_omp_wait_anchor() {}
