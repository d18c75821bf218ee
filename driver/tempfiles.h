// The run's temporary files: a registry of files this run made (held by the
// run's DriverContext), removed at the end of main unless VGFDEBUG is set.
#pragma once

#include <string>
#include <vector>

#include "pycompat/tempdir.h"

namespace vgf::driver {

// Registers a file this run made, to be removed by clean_temp_files.
void defer_temp_file(const std::string& temp_file);
// Keeps a file the run made as its result (the clean file of a clean-only run):
// every registration of the name is dropped.
void keep_temp_file(const std::string& temp_file);
// Removes the registered files in registration order, unless VGFDEBUG holds a
// non-empty value. A file-system error stops the removal and goes to the driver
// log ("error cleaning temp files"); the registry is left as it was.
void clean_temp_files();

const std::vector<std::string>& deferred_temp_files();

// The system temporary folder by the host's rule. Ends the run with
// NoTempFolder, naming the folders tried, when none of them can take a file,
// and naming the folder when its name leaves no room for the run's own.
std::string require_temp_folder();
// Ends the run with NoTempFolder, naming the temporary folder, when `e` is a
// name below it too long for the system; returns otherwise.
void end_if_name_too_long(const OSError& e);
// Ends the run with NoTempFolder for `e`, naming the folders tried.
[[noreturn]] void no_temp_folder(const NoTempFolderError& e);

// The first of the run's private folders (its intake folder, the local
// working folder) that was removed while the run used it; "" when none was.
std::string removed_run_folder();
// Ends the run with NoTempFolder, naming the folder, when one of them was
// removed (a failure that `cause` reports then is its consequence); returns
// otherwise.
void end_if_run_folder_removed(const std::exception* cause = nullptr);

}  // namespace vgf::driver
