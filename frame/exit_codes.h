// The run's exit codes, one name per failure. Where one number ends unrelated
// failures, each failure has its own name with that number.
#pragma once

namespace vgf {

enum class Exit : int {
    Ok = 0,  // normal end, VeltraneExit included
    RankFailed = 1,      // attribute ranking failed
    UnhandledError = 1,  // an error escaped the entry wrapper (the host's status)

    // option checks
    EmptyOutputName = 20,    // -o with an empty name
    RankNeedsHeader = 21,    // ranking with -ignorecolumns on a headerless table
    EffortNotPositive = 22,  // -e not above 0
    StopAtTooLow = 23,       // -stopat / 100 not above 0
    StopAtTooHigh = 24,      // -stopat / 100 above 1
    ForcedModelLimit = 25,   // -f NN with effort above 20, -balance without NN, RF without xgboost
    EffortTooHigh = 26,      // effort above MAXEFFORT
    OptimizeConflict = 27,   // -O with -balance, or with a model that cannot optimize for a class
    ExeConflict = 28,        // -l exe without the packer, with -onnx or with a .py output
    UnknownModel = 29,       // -f with a model type the program does not build
    MagicUnsupported = 30,   // -magic
    NoSplitWithEffort = 31,  // -nosplit with effort above 1
    UseWithIgnoreColumns = 33,  // -usecolumns with -ignorecolumns, no ranking
    BadClassMapping = 34,       // -cm is no JSON
    RegularizationOutOfRange = 35,  // -C not a finite number above 0, -alpha not one of at least 0

    // account service and backend set-up
    NotAuthorized = 38,        // login failed in local mode
    MissingHttpsLibrary = 39,  // cloud mode without the HTTPS client library
    TerminateFailed = 40,      // TERMINATE refused or unanswered
    WipeFailed = 41,           // WIPE refused or unanswered
    CloudUnreachable = 42,     // login or connection failed in cloud mode
    PythonNotStarted = 43,     // the program's own Python did not start or lacks Jinja2 3.x or numpy

    // limits of the machine other than memory
    ProcessLimit = 44,     // no process or thread could be made: RLIMIT_NPROC, a pids cgroup's pids.max
    DescriptorLimit = 44,  // the limit of open files, this process's or the system's
    StackLimit = 44,       // the stack limit's hard value is below what the run needs

    // output file name
    ExeOutputName = 45,    // an executable named .py or .csv
    OutputExtension = 46,  // onnx output not named .onnx, or any output named .csv
    OutputNotWritable = 46,  // the output is a folder or a socket, or its folder does not exist or cannot be written
    OutputOverInput = 46,    // an output is one of the input tables (any name, link or hard link)
    OutputsSameFile = 46,    // two outputs of the run are the same file
    OutputNameTooLong = 46,  // an output name the file system cannot take (too long)
    NoTempFolder = 47,       // no temporary folder exists that the run can write

    // input tables and their columns
    InputFiles = 49,  // input missing, unreachable, empty, unpackable, headers that differ, overwrite refused
    InputIsFolder = 49,        // an input names a folder
    DuplicateColumnName = 49,  // a column name (a blank one included) given twice in the header
    ColumnNamedTwice = 49,     // -usecolumns or -ignorecolumns names one column twice (by name, or by index)
    TargetNotFound = 50,        // -target not in the header, or out of range
    ClassCountMismatch = 51,    // -nclasses differs from the classes found
    AllColumnsIgnored = 51,     // -ignorecolumns leaves one column or none
    NoColumnRanked = 51,        // ranking kept no column: every feature holds a single value
    NoFeatureColumn = 51,       // the table has a single column
    OnnxNeedsNetwork = 52,      // -onnx with -f other than NN
    UnknownOptimizeLabel = 52,  // -O names a label or class index the mapping lacks
    OutOfMemory = 53,           // memory exhausted anywhere in the run
    BadValue = 54,              // a value error while reading or cleaning the table
    TargetAmongColumns = 54,    // the target named in -usecolumns or -ignorecolumns
    LoginLibraryMissing = 55,   // a saved key to verify without an HTTPS client
    VersionCommand = 56,        // the discontinued VERSION word
    NoSplitWithSplit = 57,      // -nosplit with -split
    FeatureNotInHeader = 58,    // a -usecolumns entry the header lacks

    // JSON report target
    JsonNameMissing = 59,   // -json with the empty text
    UserAbort = 59,         // the single-row question answered no
    JsonFileExists = 60,    // the file exists and -y is absent
    JsonNoPermission = 61,  // no permission to write the file
    JsonIsDirectory = 62,   // the name is a folder
    JsonWriteFailed = 63,   // any other failure to write the file (or stdout, stderr)
    JsonOverInput = 63,     // the file is one of the input tables

    // cleaning
    TooFewClasses = 67,          // fewer than two classes, or one instance per class
    RemovedClassesMissing = 68,  // labels named for removal that the data lacks

    // model loop
    NoPredictor = 70,  // no candidate left a predictor to write to the output file
    ExecutableNotMade = 71,  // -l exe: packing failed; the output holds the Python predictor

    WriteFailed = 74,  // a file could not be written: the disk is full, read-only or failing

    // A no-fun stop, an exception escaping main inside the entry wrapper,
    // conflicting options and a refused overwrite of a download.
    Abnormal = 99,
    IgnoreColumnNotFound = 100,     // an -ignorecolumns entry not in the header or out of range
    BadSplit = 102,                 // -split outside 10..100
    HeaderlessIgnoreColumns = 104,  // -ignorecolumns not integers on a headerless table
    HeaderlessTarget = 105,         // -target not an integer on a headerless table
    NanInData = 107,                // a field reading nan
    InfinityInData = 107,           // a field reading inf, -inf or a number beyond half the largest 32-bit float
    BadRegressionLabel = 108,       // a regression label that is no number

    // Any other failure: an exception nobody handled, an unknown model code,
    // a split or data meter that failed.
    Unexpected = 999,
    Interrupted = 130,  // Ctrl-C before the run's handler was installed (the host's status)

    CtrlC = -3,          // Ctrl-C (or another signal that ends the run) during the run or the login
    CtrlCTraining = -4,  // the same during a rigor training step
    PackedLayout = -42,  // the packed program's folder could not be laid out
};

constexpr int as_int(Exit code) { return static_cast<int>(code); }

}  // namespace vgf
