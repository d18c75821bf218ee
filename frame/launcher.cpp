/*
 * Turns the outcome of a run into a process status: the optional start-up runs first, then the
 * wrapped main, and whatever escapes either becomes a code and, for most errors, a line of output.
 * The handler for std::exception stands last, because it would otherwise take the errors that have
 * an ending of their own.
 */
#include "frame/launcher.h"

#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "frame/interrupt.h"
#include "frame/machine_limits.h"
#include "frame/tool.h"

namespace vgf {

int launch(const log::MainFunction& main, int argc, char** argv,
           const std::function<void()>& load) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (argc > 0) set_program_name(argv[0]);
    try {
        if (load) load();
        return log::reporter_main(main, args);
    } catch (const SystemExit& e) {
        return e.code.value_or(as_int(Exit::Ok));
    } catch (const KeyboardInterrupt& e) {
        const std::string cause = interrupt::cause(e.signal());
        // The cause is empty for SIGINT, SIGTERM and SIGHUP, which print the bare exception name.
        std::cerr << (cause.empty() ? std::string("KeyboardInterrupt") : cause) << '\n';
        return as_int(Exit::Interrupted);
    } catch (const std::bad_alloc&) {
        // Memory ran out where the run could not end itself as out of memory.
        return log::messages_out_of_memory();
    } catch (const MemoryError&) {
        return log::messages_out_of_memory();
    } catch (const machine_limits::LimitError& e) {
        // A limit of the machine met before the run could start.
        std::cout << e.line() << std::endl;
        return as_int(e.code());
    } catch (const InternalError& e) {
        std::cerr << traceback_text(e) << '\n';
        // The code is 999, of which the shell sees 231.
        return as_int(Exit::Unexpected);
    } catch (const std::exception& e) {
        std::cerr << "Traceback (most recent call last):\n" << format_exception_only(e) << '\n';
        return as_int(Exit::UnhandledError);
    }
}

}  // namespace vgf
