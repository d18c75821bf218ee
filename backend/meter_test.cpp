/*
 * Drives the facade in local mode from a user's folder through upload, tool run, wait and
 * download, with fakes registered by name in place of the engine tools. The fakes note their
 * arguments in a shared recorder, write files or fail on purpose, and gates hold them so that a
 * test can look at a running build. The facade's state is static, so the fixture binds a fresh
 * local backend before each test and, afterwards, lets running tools end before it removes the
 * working folders. Tests that loop over cases bind again for each case, since every set-up makes a
 * new working folder.
 */
#include "backend/meter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "backend/local.h"
#include "backend/rpcserver.h"
#include "frame/virtualos.h"
#include "frame/errors.h"
#include "frame/interrupt.h"
#include "frame/logme.h"
#include "frame/test_support.h"
#include "frame/tool.h"

namespace vgf {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::failing_fake;
using testing_support::Gate;
using testing_support::HangGuard;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchDir;
using Words = std::vector<std::string>;

// SetUp registers a recording fake under each of these names. A test that needs other behaviour
// adds its own fake under the same name, which then takes the place of this one.
const Words kToolNames = {
    "capacity",          "model_meter_pt",        "system_meter",          "bias_meter",
    "printmodel_pt",     "attribute_select",      "predict_rigor_time",    "predict_build_time",
    "split_trainval",    "predict_sgd_time",      "get_model_info",        "export",
    "toPythonPredictor", "autosizing_thermal_NN", "train_pytorch_sigmoid", "buildMEClassifier",
    "measured_xgboost",  "buildSVM",              "linear_regression",     "train_rigor",
};

// Replaces the whole content of the file. The parent folder must exist already, since opening a
// stream creates no folders.
void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// The tool runs in the order they happened. A build's tool runs on another thread than the test,
// so each access to the list takes the mutex.
struct Recorder {
    std::mutex m;
    std::vector<std::pair<std::string, Words>> runs;
    void add(const std::string& tool, const Words& words) {
        std::lock_guard lock(m);
        runs.emplace_back(tool, words);
    }
    // Hands over the runs and leaves the list empty in one locked step, so a loop over cases sees
    // in each round only the runs of that round.
    std::vector<std::pair<std::string, Words>> take() {
        std::lock_guard lock(m);
        return std::exchange(runs, {});
    }
};

// One recorder for the whole process, which fakes can reach without holding a reference to the
// fixture. It outlives a test, so SetUp empties it.
Recorder& recorder() {
    static Recorder r;
    return r;
}

// The tool name is captured by copy, as the fake is called long after the string passed in may be
// gone. It returns normally, which counts as success, and creates no files.
ToolRun recording_fake(const std::string& tool) {
    return [tool](const Words& words, ToolIO& io) {
        recorder().add(tool, words);
        io.out << "ran " << tool << "\n";
    };
}


// Sends std::cout into a string for as long as the object lives. Only text written through
// std::cout is caught, not writes to the descriptor itself.
class CaptureStdout {
public:
    CaptureStdout() : old_(std::cout.rdbuf(text_.rdbuf())) {}
    // The old buffer goes back before text_ is destroyed. Without this std::cout would be left
    // pointing at a dead buffer.
    ~CaptureStdout() { std::cout.rdbuf(old_); }
    std::string text() const { return text_.str(); }

private:
    // Has to be declared before old_: members are initialised in this order, and the initialiser
    // of old_ already uses the buffer of text_.
    std::ostringstream text_;
    std::streambuf* old_;
};

// The facade bound for local mode, with the system temporary folder moved into
// a scratch folder and the current folder in the user's folder "in dir".
class MeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        tmp_ = dir_.path() / "tmp";
        user_ = dir_.path() / "in dir";
        fs::create_directories(tmp_);
        fs::create_directories(user_);
        // The variable must be set before dontconnect at the end, which creates its working folder
        // under the temporary folder in force at that moment.
        tmpdir_.emplace("TMPDIR", tmp_.string());
        debug_.emplace("VGFDEBUG", "");
        start_cwd_ = fs::current_path();
        // The user's folder becomes the current one so that plain names such as "a.py" and the
        // default file names resolve there. The space in its name puts paths with blanks through
        // every test.
        fs::current_path(user_);
        for (const char* name : {"train.csv", "val.csv", "model.pt", "clean.csv", "a.py",
                                 "model.stx", "trainprob.csv", "valprob.csv"})
            write_file(user_ / name, std::string("user ") + name + "\n");

        meter_.emplace();
        service_.emplace();
        for (const auto& name : kToolNames) tools_.add(name, recording_fake(name));
        // Drops runs that an earlier test left in the process-wide recorder.
        recorder().take();
        // The handler and the pending flag are global too. They are reset here so that an
        // interrupt raised in one test cannot end a wait in the next.
        interrupt::install();
        interrupt::reset_handler();
        interrupt::clear();
        // A short pause between polls keeps the builds in these tests quick. It is set on the
        // session, so the session has to exist first.
        meter_->heartbeat = 0.01;
        Meter::dontconnect();
    }

    void TearDown() override {
        // Gates open before anything else: a test that ended early may have left a tool waiting,
        // and the loop below would then spin without end.
        for (auto& g : gates_) g->release();
        interrupt::clear();
        interrupt::reset_handler();
        while (rpcserver::isBusy()) std::this_thread::yield();
        // Comes after the service is idle, so that no tool is still writing into a working folder
        // while it is removed.
        Meter::cleanup();
        meter_.reset();
        service_.reset();
        virtualos::join_all();
        // The process must leave the user's folder before the scratch folder that contains it goes
        // away with the fixture's members.
        fs::current_path(start_cwd_);
    }

    std::string U(const std::string& name) const { return (user_ / name).string(); }
    // The folder of the backend bound now. It changes with each dontconnect and needs a local
    // backend, since the cast gives null for another kind.
    std::string wd() const {
        return std::dynamic_pointer_cast<LocalMeter>(Meter::backend())->workingdir();
    }
    // Names in the working folder, the tool log left out.
    std::set<std::string> working_files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(wd())) {
            const std::string n = e.path().filename();
            // The log's name contains the process id, so it is recognised by its ending and not by
            // a fixed name.
            if (!n.ends_with(".log")) names.insert(n);
        }
        return names;
    }

    // Replaces `tool` by one that runs `before`, then waits at a gate.
    std::shared_ptr<Gate> gated(const std::string& tool,
                                std::function<void(const Words&)> before = {}) {
        // The gate is shared by the test, the list that TearDown releases and the tool's closure.
        // A tool still waiting on its own thread therefore keeps its gate alive after the test
        // body has returned.
        auto gate = std::make_shared<Gate>();
        gates_.push_back(gate);
        tools_.add(tool, [tool, gate, before](const Words& words, ToolIO& io) {
            recorder().add(tool, words);
            // Runs ahead of the wait, so a file written by `before` is there while the tool still
            // counts as busy. A download that did not wait for the end would find it as well.
            if (before) before(words);
            gate->wait();
            io.out << "built\n";
        });
        return gate;
    }

    // A step whose tool is faked, and the errno of the OSError it ends with.
    struct FailingStep {
        const char* label;
        std::string tool;
        ToolRun fake;
        std::function<void()> call;
        int err;  // 0: the test's other outcome
    };
    // A tool that prints a document, then `line`, and ends with -1.
    static ToolRun prints_after_document(const std::string& line) {
        // The document comes first on purpose: a meter step could take it for the result, and has
        // to notice the error line after it all the same.
        return [line](const Words&, ToolIO& io) {
            io.out << "{\"classes\": 2}\n" << line << '\n';
            throw ToolExit(-1);
        };
    }
    // Each step with its fake in place (inputs at hand); `check` makes the call.
    void each_step(const std::vector<FailingStep>& steps, const std::function<void(const FailingStep&)>& check) {
        fs::create_directory(user_ / "out");
        write_file(U("clean.csv"), "5,1,0\n6,2,1\n");
        write_file(U("p.py"), "print(1)\n");
        for (const auto& step : steps) {
            SCOPED_TRACE(step.label);
            // A new working folder for each step, so that no upload or result of the step before
            // can affect it.
            Meter::dontconnect();
            tools_.add(step.tool, step.fake);
            check(step);
            // Puts the ordinary fake back for later steps. `check` has to catch what the call
            // throws, or the loop ends there and the remaining steps are not tried.
            tools_.add(step.tool, recording_fake(step.tool));
        }
    }

    // Declared first and so destroyed last: the fakes, the gates, the service and the TMPDIR
    // setting are gone before the folder they refer to is removed.
    ScratchDir dir_;
    fs::path tmp_, user_, start_cwd_;
    // Optional because the values depend on dir_, which is usable only once SetUp has checked it.
    std::optional<ScopedEnv> tmpdir_, debug_;
    std::optional<MeterSession> meter_;
    std::optional<rpcserver::ScopedService> service_;
    std::vector<std::shared_ptr<Gate>> gates_;
    ScopedTools tools_;  // the fakes, gone with the test
};

TEST_F(MeterTest, DontconnectBindsTheLocalBackendInAFreshPrivateFolder) {
    auto local = std::dynamic_pointer_cast<LocalMeter>(Meter::backend());
    ASSERT_TRUE(local);
    ASSERT_TRUE(Meter::account());
    ASSERT_TRUE(Meter::service());
    EXPECT_FALSE(Meter::account()->getToken().empty());
    // Backend and account must carry one token, since operations pass the backend's token to the
    // service.
    EXPECT_EQ(local->getToken(), Meter::account()->getToken());
    EXPECT_EQ(fs::path(local->workingdir()).parent_path(), tmp_);
    struct stat st {};
    ASSERT_EQ(::stat(local->workingdir().c_str(), &st), 0);
    // Only the owner may enter, list or change the folder. The system temporary folder is normally
    // shared with other users, and the uploaded data lies in here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The tool log lies inside the working folder; nothing else is made beside it.
    Meter::datameter(U("clean.csv"), true);
    const std::string log = local->workingdir() + "/local" + std::to_string(::getpid()) + ".log";
    EXPECT_TRUE(fs::is_regular_file(log));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);

    // A second set-up gets a folder of its own; the end of the run removes both.
    Meter::dontconnect();
    // `local` still holds the first backend, so its folder can be compared with that of the new
    // one.
    EXPECT_NE(wd(), local->workingdir());
    Meter::cleanup();
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(MeterTest, OperationsReachTheServiceWithBaseNamesAndUploadOnlyGivenFiles) {
    // The table is built before the loop, and each case gets a new working folder, so the real
    // path cannot be written into the expected words. The control character cannot be confused
    // with an ordinary option.
    const std::string W = "\x01/";  // stands for the working folder
    // `uploaded` lists what should lie in the working folder afterwards. Files that were given but
    // must not be uploaded, as in the first case, are left out of it.
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string tool;
        Words words;
        std::set<std::string> uploaded;
    };
    using std::nullopt;
    const std::vector<Case> cases = {
        {"datameter, not uploaded", [&] { Meter::datameter(U("clean.csv")); },
         "capacity", {"-inputfile", W + "clean.csv", "-json"}, {}},
        {"datameter, uploaded", [&] { Meter::datameter(U("clean.csv"), true, false); },
         "capacity", {"-inputfile", W + "clean.csv"}, {"clean.csv"}},
        {"modelmeter defaults", [&] { Meter::modelmeter(); },
         "model_meter_pt", {W + "model.pt"}, {}},
        {"modelmeter given", [&] { Meter::modelmeter(U("model.pt"), true); },
         "model_meter_pt", {W + "model.pt", "-json"}, {"model.pt"}},
        {"systemmeter predictor only", [&] { Meter::systemmeter(U("a.py")); },
         "system_meter", {W + "a.py", W + "model.pt", W + "clean.csv"}, {"a.py"}},
        {"systemmeter model as text, data uploaded from the current folder",
         [&] { Meter::systemmeter("a.py", U("model.pt"), nullopt, true, 0, true, "m s\"tr", true); },
         "system_meter",
         {W + "a.py", W + "model.pt", W + "clean.csv", "-json", "-O", "0", "-model_as_str",
          "m s\"tr", "-regression"},
         {"model.pt", "clean.csv"}},
        {"biasmeter uploads the model it does not pass",
         [&] { Meter::biasmeter(U("a.py"), U("model.pt")); },
         "bias_meter", {W + "a.py", W + "train.csv"}, {"a.py", "model.pt"}},
        {"biasmeter default predictor", [&] { Meter::biasmeter("a.py", nullopt, U("val.csv"), true); },
         "bias_meter", {W + "a.py", W + "val.csv", "-json"}, {"a.py", "val.csv"}},
        {"estimateBuildTime defaults", [&] { Meter::estimateBuildTime(); },
         "predict_build_time", {W + "train.csv", W + "val.csv", "-num_seeds", "1"}, {}},
        {"estimateRigorTime", [&] { Meter::estimateRigorTime(U("train.csv"), nullopt, 3, true); },
         "predict_rigor_time", {W + "train.csv", W + "val.csv", "-num_seeds", "3", "-json"},
         {"train.csv"}},
        {"estimatePrimingTime", [&] { Meter::estimatePrimingTime(U("model.pt"), nullopt, nullopt, true); },
         "predict_sgd_time", {W + "model.pt", W + "train.csv", W + "val.csv", "-json"},
         {"model.pt"}},
        {"splitTrainVal defaults", [&] { Meter::splitTrainVal(); },
         "split_trainval",
         {W + "val.csv", "-inputfile", W + "clean.csv", "-trainfile", W + "train.csv",
          "-forcesplit", "-1"},
         {}},
        {"splitTrainVal options",
         [&] { Meter::splitTrainVal(U("clean.csv"), "sub/tr.csv", "va.csv", false, true, true, true, 70, true); },
         "split_trainval",
         {W + "va.csv", "-inputfile", W + "clean.csv", "-trainfile", W + "tr.csv", "-riskoverfit",
          "-forcesplit", "70", "-regression", "--cleanfile"},
         {"clean.csv"}},
        {"buildModel defaults", [&] { Meter::buildModel(); },
         "autosizing_thermal_NN", {W + "model.pt", W + "train.csv", W + "val.csv", "-num_seeds", "1"},
         {}},
        {"buildModel given", [&] { Meter::buildModel(U("model.pt"), U("train.csv"), U("val.csv"), nullopt, 4, true); },
         "autosizing_thermal_NN",
         {W + "model.pt", W + "train.csv", W + "val.csv", "-num_seeds", "4", "-balance"},
         {"model.pt", "train.csv", "val.csv"}},
        {"buildMEModel", [&] { Meter::buildMEModel(nullopt, nullopt, nullopt, nullopt, 0.5); },
         "buildMEClassifier", {W + "model.pt", W + "train.csv", W + "val.csv", "-stopat", "0.5"}, {}},
        {"buildXGBModel", [&] { Meter::buildXGBModel(nullopt, U("train.csv")); },
         "measured_xgboost", {W + "model.pt", W + "train.csv", W + "val.csv"}, {"train.csv"}},
        {"buildSVM", [&] { Meter::buildSVM(); },
         "buildSVM", {W + "model.pt", W + "train.csv", W + "val.csv", "-C", "0.001"}, {}},
        {"buildLRModel alpha alone", [&] { Meter::buildLRModel(nullopt, nullopt, nullopt, 0.25); },
         "linear_regression", {W + "model.pt", W + "train.csv", W + "val.csv", "-alpha", "0.25"}, {}},
        {"rigorRun defaults", [&] { Meter::rigorRun(); },
         "train_rigor",
         {W + "model.pt", W + "clean.csv", "-num_seeds", "10", "-backend_dir", "./", "-forcesplit", "-1"},
         {}},
        {"rigorRun uploads the default clean file",
         [&] { Meter::rigorRun(U("model.pt"), nullopt, nullopt, 3, 1, true, true, 80); },
         "train_rigor",
         {W + "model.pt", W + "clean.csv", "-num_seeds", "3", "-backend_dir", "./", "-forcesplit",
          "80", "-optimize_for_class", "1", "-balance"},
         {"model.pt", "clean.csv"}},
        {"rigorRun given clean file not uploaded", [&] { Meter::rigorRun(nullopt, U("clean.csv")); },
         "train_rigor",
         {W + "model.pt", W + "clean.csv", "-num_seeds", "10", "-backend_dir", "./", "-forcesplit", "-1"},
         {}},
        {"primeModel", [&] { Meter::primeModel(U("model.pt"), nullopt, nullopt, nullopt, 0.9, 2, true); },
         "train_pytorch_sigmoid",
         {W + "model.pt", W + "train.csv", W + "val.csv", "-stopat", "0.9", "-balance_batches", "-O", "2"},
         {"model.pt"}},
        {"printModel", [&] { CaptureStdout quiet; Meter::printModel(); },
         "printmodel_pt", {W + "model.pt"}, {}},
        {"toPythonPredictor", [&] { Meter::toPythonPredictor(U("model.stx"), true); },
         "toPythonPredictor", {W + "model.stx", "-turbo"}, {"model.stx"}},
        {"get_model_info", [&] { Meter::get_model_info(); },
         "get_model_info", {W + "model.stx"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Meter::dontconnect();
        c.call();
        const auto runs = recorder().take();
        // Exactly one tool per operation. This has to be an ASSERT, because the lines below read
        // runs[0].
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].first, c.tool);
        Words expected = c.words;
        for (auto& w : expected)
            if (w.starts_with(W)) w = wd() + "/" + w.substr(W.size());
        // The comparison includes order: the marker followed by clean.csv has become the path of
        // clean.csv in this case's folder, while options such as -json are left as they are.
        // Folders the user gave are gone, so "sub/tr.csv" arrives as tr.csv.
        EXPECT_EQ(runs[0].second, expected);
        // The recording fakes write no files, so what is found here can only have come from
        // uploads.
        EXPECT_EQ(working_files(), c.uploaded);
    }

    // measuredBalance uploads, then fails: the service has no such operation.
    Meter::dontconnect();
    EXPECT_THROW(Meter::measuredBalance(U("trainprob.csv"), nullopt, nullopt, U("val.csv")),
                 AttributeError);
    // The two arguments that were given are uploaded before the failure, and the two left out add
    // nothing.
    EXPECT_EQ(working_files(), (std::set<std::string>{"trainprob.csv", "val.csv"}));
}

TEST_F(MeterTest, BuildsPollUntilIdleAndThenFetchTheModel) {
    // Counts the busy questions and lets the tool end after the first "busy".
    struct CountingService : local::InProcessService {
        std::vector<bool> answers;
        std::shared_ptr<Gate> gate;
        // The real answer is taken before the gate opens, so the first one is "busy" for certain.
        // Opening the gate earlier would let the tool end before the facade had asked at all.
        bool isBusy() override {
            const bool busy = local::InProcessService::isBusy();
            answers.push_back(busy);
            if (busy) gate->release();
            return busy;
        }
    };
    auto counting = std::make_shared<CountingService>();
    // The first word of a build is the model path, so the fake leaves "net" exactly where the
    // facade will fetch the model from.
    counting->gate = gated("autosizing_thermal_NN", [](const Words& w) { write_file(w[0], "net"); });
    // Only the service is exchanged. Backend and account stay, so token and working folder still
    // belong together.
    Meter::bind(Meter::backend(), Meter::account(), counting);

    Meter::buildModel(std::nullopt, std::nullopt, std::nullopt, U("out.pt"));
    // After the gate opens the tool may need a moment, so there can be several "busy" answers,
    // such as true, true, false. Fixed are the true at the start and the single false at the end:
    // once idle, the facade stops asking.
    ASSERT_GE(counting->answers.size(), 2u);
    EXPECT_TRUE(counting->answers.front());
    EXPECT_FALSE(counting->answers.back());
    EXPECT_EQ(std::count(counting->answers.begin(), counting->answers.end(), false), 1);
    EXPECT_EQ(read_file(U("out.pt")), "net");
    EXPECT_FALSE(rpcserver::isBusy());
}

TEST_F(MeterTest, ALocalBuildIsWaitedForUntilItsToolEndsNotForTheHeartbeat) {
    // With so long a heartbeat, a wait that slept it out instead of watching the tool would not
    // come back in any useful time.
    meter_->heartbeat = 1e12;
    local::InProcessService service;
    EXPECT_FALSE(service.waitIdle(1e12));  // nothing runs
    const std::string tok = Meter::backend()->getToken();
    auto gate = gated("autosizing_thermal_NN");
    // The call returns while the tool is still held at its gate. Waiting is a separate step, which
    // makes the checks below possible.
    ASSERT_TRUE(service.call(ops::buildModel, tok, "train.csv", "val.csv", "model.pt", 1, false));
    // True means that the time ran out with the tool still running, false that the service is
    // idle.
    EXPECT_TRUE(service.waitIdle(0.01));
    // The flag ends even a very long wait, but only the wait: the service is still busy
    // afterwards. The exception also uses the flag up, or the next waitIdle would throw at once.
    interrupt::raise_flag();
    EXPECT_THROW(service.waitIdle(1e12), KeyboardInterrupt);
    EXPECT_TRUE(service.isBusy());
    // The gate opens from a second thread because this one is about to block. It makes no
    // difference whether that happens shortly before or during the wait.
    std::thread opener([gate] { gate->release(); });
    // A KeyboardInterrupt at this point is treated as a wait that hung. It is caught so that the
    // join below is still reached, since destroying a thread that was not joined ends the whole
    // process.
    try {
        HangGuard guard;
        EXPECT_FALSE(service.waitIdle(1e12));
    } catch (const KeyboardInterrupt&) {
        ADD_FAILURE() << "the wait did not end with the tool";
    }
    opener.join();
    EXPECT_TRUE(service.lastResult(tok).finished);

    // The same through the facade.
    auto gate2 = gated("autosizing_thermal_NN", [](const Words& w) { write_file(w[0], "net"); });
    // Started before the build, because buildModel returns only when its tool is done and nothing
    // after it could open the gate.
    std::thread opener2([gate2] { gate2->release(); });
    try {
        HangGuard guard;
        Meter::buildModel(std::nullopt, std::nullopt, std::nullopt, U("out.pt"));
    } catch (const KeyboardInterrupt&) {
        ADD_FAILURE() << "the wait did not end with the tool";
    }
    opener2.join();
    EXPECT_EQ(read_file(U("out.pt")), "net");
}

TEST_F(MeterTest, CtrlCDuringThePollEndsTheRunWithMinus3) {
    // A handler that throws turns the interrupt into the end of the run, with exit status -3. The
    // exception comes out of the facade call that was waiting.
    const auto driver_handler = [](int) { throw VeltraneError(-3, "CTRL-C: aborting."); };
    struct Case {
        const char* label;
        std::function<void()> call;
        bool driver_handler;
        bool ends_with_minus3;  // else the call returns and the model is fetched
    };
    const std::vector<Case> cases = {
        {"build", [&] { Meter::buildModel(std::nullopt, std::nullopt, std::nullopt, U("out.pt")); },
         true, true},
        {"rigor run, driver handler", [&] { Meter::rigorRun(std::nullopt, std::nullopt, U("out.pt")); },
         true, true},
        {"rigor run, keyboard interrupt", [&] { Meter::rigorRun(std::nullopt, std::nullopt, U("out.pt")); },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Meter::dontconnect();
        fs::remove(U("out.pt"));
        // Stands for a model written halfway. Whether it shows up as out.pt tells the two outcomes
        // apart: fetched, or left in the working folder.
        write_file(fs::path(wd()) / "model.pt", "partial");  // as far as the tool got
        // Both tools are gated for every case, though a case starts only one of them. Releasing
        // the unused gate at the end does no harm.
        auto g1 = gated("autosizing_thermal_NN");
        auto g2 = gated("train_rigor");
        if (c.driver_handler)
            interrupt::set_handler(driver_handler);
        else
            interrupt::reset_handler();
        // Raised ahead of the call and left pending until the facade waits for its tool, so no
        // second thread has to hit the right moment.
        interrupt::raise_flag();
        if (c.ends_with_minus3) {
            try {
                c.call();
                ADD_FAILURE() << "the call returned";
            } catch (const VeltraneError& e) {
                EXPECT_EQ(e.exit_code, -3);
            }
            EXPECT_FALSE(fs::exists(U("out.pt")));
        } else {
            // Under the default handler the interrupt only stops the waiting of a rigor run. The
            // call returns normally and fetches the model as far as it exists.
            c.call();
            EXPECT_EQ(read_file(U("out.pt")), "partial");
        }
        // The flag must be used up in both outcomes, or it would end the next wait as well.
        EXPECT_FALSE(interrupt::pending());
        EXPECT_TRUE(rpcserver::isBusy());  // the tool runs on
        // The tool outlived the interrupted call. It has to end before the next case binds a new
        // folder and starts another build.
        g1->release();
        g2->release();
        while (rpcserver::isBusy()) std::this_thread::yield();
    }
}

TEST_F(MeterTest, AFailedToolIsReportedAndNothingIsFetched) {
    // The text expected wherever the failing fake runs. It is made with the function that formats
    // a tool's error line, so the test does not depend on the format itself.
    const std::string error_line = logme::tool_error_line(ValueError("no rows"));
    struct Case {
        const char* label;
        std::string tool;
        ToolRun fake;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"buildModel", "autosizing_thermal_NN", failing_fake,
         [&] { Meter::buildModel(std::nullopt, std::nullopt, std::nullopt, U("out/model.pt")); },
         error_line},
        {"primeModel", "train_pytorch_sigmoid", failing_fake,
         [&] { Meter::primeModel(std::nullopt, std::nullopt, std::nullopt, U("out/model.pt")); },
         error_line},
        {"buildMEModel", "buildMEClassifier", failing_fake,
         [&] { Meter::buildMEModel(std::nullopt, std::nullopt, std::nullopt, U("out/model.pt")); },
         error_line},
        {"rigorRun", "train_rigor", failing_fake,
         [&] { Meter::rigorRun(std::nullopt, std::nullopt, U("out/model.pt")); }, error_line},
        {"buildSVM", "buildSVM", failing_fake, [&] { Meter::buildSVM(); }, error_line},
        {"splitTrainVal", "split_trainval", failing_fake,
         [&] { Meter::splitTrainVal(std::nullopt, U("out/train.csv"), U("out/val.csv"), true); },
         error_line},
        {"getONNXModel", "export", failing_fake,
         [&] { Meter::getONNXModel(U("out/model.onnx")); }, error_line},
        {"uncaught error", "autosizing_thermal_NN",
         [](const Words&, ToolIO&) { throw RuntimeError("boom"); },
         [&] { Meter::buildModel(std::nullopt, std::nullopt, std::nullopt, U("out/model.pt")); },
         "engine tool autosizing_thermal_NN ended with an error"},
        {"exit status", "buildMEClassifier", [](const Words&, ToolIO&) { throw ToolExit(2); },
         [&] { Meter::buildMEModel(std::nullopt, std::nullopt, std::nullopt, U("out/model.pt")); },
         "engine tool buildMEClassifier ended with exit status 2"},
    };
    fs::create_directory(user_ / "out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Meter::dontconnect();
        // Stale results of an earlier step stand in the working folder.
        for (const char* name : {"model.pt", "train.csv", "val.csv", "model.onnx"})
            write_file(fs::path(wd()) / name, "stale");
        tools_.add(c.tool, c.fake);
        // The failure carries the tool's own error line if one was printed. Otherwise the message
        // is built from the tool's name and the way it ended, as in "ended with exit status 2",
        // and error_line() is empty.
        try {
            c.call();
            ADD_FAILURE() << "the call returned";
        } catch (const ToolFailure& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.type_name(), "RuntimeError");
            EXPECT_EQ(e.tool(), c.tool);
            EXPECT_EQ(e.error_line(), c.message == error_line ? error_line : "");
        }
        // The stale files have just the names a download would ask for, so a facade that fetched
        // in spite of the failure would leave one of them here.
        EXPECT_TRUE(fs::is_empty(user_ / "out"));
        tools_.add(c.tool, recording_fake(c.tool));
    }
}

// A tool that runs out of memory ends the step with MemoryError, whether it
// printed its error line or the allocation failure escaped it.
TEST_F(MeterTest, AToolOutOfMemoryIsAMemoryError) {
    // Built from std::bad_alloc through the usual formatter, so it is the line a tool prints when
    // an allocation fails.
    const std::string memory_line = logme::tool_error_line(std::bad_alloc());
    struct Case {
        const char* label;
        std::string tool;
        ToolRun fake;
        std::function<void()> call;
    };
    const auto prints_line = [memory_line](const Words&, ToolIO& io) {
        io.out << memory_line << '\n';
        throw ToolExit(-1);
    };
    const std::vector<Case> cases = {
        {"build, error line", "autosizing_thermal_NN", prints_line,
         [&] { Meter::buildModel(std::nullopt, std::nullopt, std::nullopt, U("out/model.pt")); }},
        {"build, uncaught", "buildSVM", [](const Words&, ToolIO&) { throw std::bad_alloc(); },
         [&] { Meter::buildSVM(); }},
        {"split, embedded interpreter", "split_trainval",
         [](const Words&, ToolIO&) { throw MemoryError(); },
         [&] { Meter::splitTrainVal(std::nullopt, U("out/train.csv"), U("out/val.csv"), true); }},
        {"data meter", "capacity", prints_line, [&] { Meter::datameter(U("clean.csv"), true); }},
        {"system meter", "system_meter", prints_line,
         [&] { Meter::systemmeter(U("p.py"), std::nullopt, U("clean.csv"), true); }},
        {"system meter, uncaught", "system_meter", [](const Words&, ToolIO&) { throw std::bad_alloc(); },
         [&] { Meter::systemmeter(U("p.py"), std::nullopt, U("clean.csv"), true); }},
    };
    fs::create_directory(user_ / "out");
    write_file(U("clean.csv"), "5,1,0\n6,2,1\n");
    write_file(U("p.py"), "print(1)\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Meter::dontconnect();
        tools_.add(c.tool, c.fake);
        // The same type is expected for a printed line, for std::bad_alloc and for MemoryError, so
        // callers need to handle only one.
        EXPECT_THROW(c.call(), MemoryError);
        tools_.add(c.tool, recording_fake(c.tool));
    }
    // Any other failure stays what it was.
    EXPECT_FALSE(logme::is_memory_error_line(logme::tool_error_line(ValueError("MemoryError"))));
    EXPECT_FALSE(logme::is_memory_error_line("MemoryError: std::bad_alloc"));
}

// A tool whose write the file system refused (full, or past the file-size
// limit) ends the step with that OSError, whatever the tool was for; other
// file errors stay tool failures.
TEST_F(MeterTest, AToolsRefusedWriteIsTheRunsWriteError) {
    const OSError too_large(EFBIG, "/w/model.stx");
    const std::string too_large_line = logme::tool_error_line(too_large);
    // Used for a build and for a meter. The line is found after other output in both, so its place
    // in the text does not matter.
    const ToolRun prints_line = prints_after_document(too_large_line);
    const std::vector<FailingStep> steps = {
        {"build, error line", "autosizing_thermal_NN", prints_line,
         [&] { Meter::buildModel(std::nullopt, std::nullopt, std::nullopt, U("out/model.pt")); }, EFBIG},
        {"build, uncaught", "buildSVM", [](const Words&, ToolIO&) { throw_os_error(ENOSPC, "/w/m"); },
         [&] { Meter::buildSVM(); }, ENOSPC},
        {"system meter, after its document", "system_meter", prints_line,
         [&] { Meter::systemmeter(U("p.py"), std::nullopt, U("clean.csv"), true); }, EFBIG},
        {"data meter, uncaught", "capacity", [](const Words&, ToolIO&) { throw_os_error(EFBIG, "/w/x"); },
         [&] { Meter::datameter(U("clean.csv"), true); }, EFBIG},
        {"build, a missing file", "buildSVM", [](const Words&, ToolIO&) { throw_os_error(ENOENT, "/w/m"); },
         [&] { Meter::buildSVM(); }, 0},
    };
    // A step with err 0 must end as ToolFailure, the others as OSError with their own number. The
    // missing file is the counterexample: ENOENT is a file error but not a refused write.
    each_step(steps, [](const FailingStep& c) {
        try {
            c.call();
            ADD_FAILURE() << "the call returned";
        } catch (const ToolFailure&) {
            EXPECT_EQ(c.err, 0);
        } catch (const OSError& e) {
            EXPECT_EQ(e.error_number(), c.err);
            EXPECT_TRUE(e.message().starts_with("[Errno " + std::to_string(c.err) + "] ")) << e.message();
        }
    });
    // The number is recovered from the text alone. A ValueError with the same words gives nothing,
    // so the type in the line decides as well as the number.
    EXPECT_EQ(logme::write_failure_of_line(too_large_line), EFBIG);
    EXPECT_EQ(logme::write_failure_of_line(logme::tool_error_line(ValueError("[Errno 27] File too large"))),
              std::nullopt);
    // This variant takes the bare "Type: message" text instead of a complete tool error line.
    // Error 28 counts as a refused write, error 2 does not.
    EXPECT_EQ(logme::write_failure_of_error("OSError: [Errno 28] No space left on device"), ENOSPC);
    EXPECT_EQ(logme::write_failure_of_error("FileNotFoundError: [Errno 2] No such file or directory"), std::nullopt);
}

// A tool that met a limit of the machine (no process or thread could be made,
// no descriptor opened) ends the step with it, whatever the tool was for:
// printed in its error line or escaped from it. It was a tool failure, or for
// a meter an output measuring nothing.
TEST_F(MeterTest, AToolThatMetALimitOfTheMachineEndsTheStepWithIt) {
    using machine_limits::LimitError;
    // The sentence is kept whole through printing and reading back: below, line() of the caught
    // error must equal line() of this one, whether the tool printed or threw it.
    const LimitError processes(machine_limits::Kind::Processes,
                               "The process limit was reached (ulimit -u 3): Resource temporarily unavailable.");
    const ToolRun prints_line = prints_after_document(logme::tool_error_line(processes));
    const std::vector<FailingStep> steps = {
        {"build, error line", "autosizing_thermal_NN", prints_line,
         [&] { Meter::buildModel(std::nullopt, std::nullopt, std::nullopt, U("out/model.pt")); }, 0},
        {"system meter, uncaught", "system_meter", [processes](const Words&, ToolIO&) { throw processes; },
         [&] { Meter::systemmeter(U("p.py"), std::nullopt, U("clean.csv"), true); }, 0},
        {"system meter, after its document", "system_meter", prints_line,
         [&] { Meter::systemmeter(U("p.py"), std::nullopt, U("clean.csv"), true); }, 0},
        {"data meter, uncaught", "capacity", [](const Words&, ToolIO&) { throw_os_error(EMFILE, "/w/x"); },
         [&] { Meter::datameter(U("clean.csv"), true); }, EMFILE},
        {"build, error line", "buildSVM", prints_after_document(logme::tool_error_line(OSError(ENFILE, "/w/m"))),
         [&] { Meter::buildSVM(); }, ENFILE},
    };
    // Here err 0 stands for LimitError, unlike in the test before. Too many open files, EMFILE for
    // the process or ENFILE for the system, arrives as an OSError with its number, and a
    // ToolFailure is wrong for every step.
    each_step(steps, [&](const FailingStep& c) {
        try {
            c.call();
            ADD_FAILURE() << "the call returned";
        } catch (const LimitError& e) {
            EXPECT_EQ(c.err, 0);
            EXPECT_EQ(e.kind(), machine_limits::Kind::Processes);
            EXPECT_EQ(e.line(), processes.line());
        } catch (const OSError& e) {
            EXPECT_EQ(e.error_number(), c.err);
        } catch (const ToolFailure& e) {
            ADD_FAILURE() << "a tool failure: " << e.what();
        }
    });
}

TEST_F(MeterTest, ARunLeavesTheUsersFilesAsTheyWereAndNoWorkingFolder) {
    const std::string clean = "5,1,0\n6,2,1\n7,3,0\n8,4,1\n";
    write_file(U("clean.csv"), clean);
    // Like the real tools, these rewrite their inputs in place.
    tools_.add("capacity", [](const Words& w, ToolIO& io) {
        // Word 1 is the value of -inputfile. If the tool were given the user's own path instead of
        // the copy, this would destroy the user's file.
        write_file(w[1], "rewritten by capacity\n");
        io.out << "{}\n";
    });
    tools_.add("split_trainval", [](const Words& w, ToolIO&) {
        // The words are the validation file, -inputfile, the clean file, -trainfile and the
        // training file, so 2 is the input and 4 and 0 are the results.
        write_file(w[2], "rewritten by the split\n");
        write_file(w[4], "5,1,0\n6,2,1\n");
        write_file(w[0], "7,3,0\n");
    });
    tools_.add("autosizing_thermal_NN", [](const Words& w, ToolIO&) {
        // Words 1 and 2 are the training and validation data, both inputs of a build, and word 0
        // is the model it has to produce.
        write_file(w[1], "preprocessed\n");
        write_file(w[2], "preprocessed\n");
        write_file(w[0], "network");
    });
    fs::create_directory(user_ / "out");
    write_file(user_ / "out" / "train.csv", "5,1,0\n6,2,1\n");

    // The tool's output comes back to the caller unchanged.
    EXPECT_EQ(Meter::datameter(U("clean.csv"), true), "{}\n");
    Meter::splitTrainVal(U("clean.csv"), U("out/train.csv"), U("out/val.csv"), true, false, false,
                         true);
    // No validation file is given, so the build uses the val.csv that the split left in the
    // working folder. That works only because no new set-up lies between the two calls.
    Meter::buildModel(std::nullopt, U("out/train.csv"), std::nullopt, U("out/model.pt"));
    Meter::cleanup();

    // Read after the cleanup, so these are the files a user would find. The results of the split
    // and the build are there, and neither input shows what the tools did to its copy.
    EXPECT_EQ(read_file(U("clean.csv")), clean);
    EXPECT_EQ(read_file(U("out/train.csv")), "5,1,0\n6,2,1\n");
    EXPECT_EQ(read_file(U("out/val.csv")), "7,3,0\n");
    EXPECT_EQ(read_file(U("out/model.pt")), "network");
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(MeterTest, AttributeRankChecksTheHeaderAndNamesTheColumns) {
    Words words;
    std::string answer;
    // Both variables are captured by reference: a new value for `answer` changes what the next run
    // prints, and `words` shows what that run received.
    tools_.add("attribute_select", [&](const Words& w, ToolIO& io) {
        words = w;
        io.out << answer;
    });
    const std::vector<std::string> header = {"a", " b ", "c", "d"};
    // The quoted line break belongs to the third name, so the header is one record of four columns
    // over two lines. The names in the result come from `header`, where this column is plain "c".
    write_file(U("rank.csv"), "a, b ,\"c\nc\",d\n1,2,3,0\n");
    answer =
        "ranking...\n{\"columns_ignored_idx\": [1], \"columns_selected_idx\": [2, 0], "
        "\"columns_noncontributing_idx\": [3]}\n";

    auto r = Meter::attributerank(header, U("rank.csv"));
    // The text starts at the first brace, so the progress line before the document is dropped.
    EXPECT_EQ(r.text, answer.substr(answer.find('{')));
    EXPECT_EQ(r.ignore_columns, Words{"b"});
    // Selected columns come first, in the order of their rank, then those that do not contribute:
    // 2, 0 and 3 give c, a and d. Names are trimmed, which turns " b " into "b".
    EXPECT_EQ(r.use_columns, (Words{"c", "a", "d"}));
    EXPECT_EQ(words, (Words{wd() + "/rank.csv", wd() + "/rank.csv", "-json", "-keep", ""}));
    EXPECT_EQ(working_files(), std::set<std::string>{"rank.csv"});

    r = Meter::attributerank(header, U("rank.csv"), false, true, 2, 1, std::vector<int64_t>{2});
    // Column 2 is put in front because it is to be kept and appears again as a selected one, so
    // "c" occurs twice.
    EXPECT_EQ(r.use_columns, (Words{"c", "c", "a", "d"}));
    EXPECT_EQ(words, (Words{wd() + "/rank.csv", wd() + "/rank.csv", "-json", "-just_rank", "-k",
                            "2", "-O", "1", "-keep", "2"}));

    // A failing tool's error line is no rank document.
    answer = logme::tool_error_line(ValueError("no rows")) + "\n";
    EXPECT_THROW(Meter::attributerank(header, U("rank.csv")), KeyError);
    // The header has indices 0 to 3, so 4 names no column and must raise an error instead of
    // reading past the end.
    answer = "{\"columns_ignored_idx\": [4], \"columns_selected_idx\": [], "
             "\"columns_noncontributing_idx\": []}";
    EXPECT_THROW(Meter::attributerank(header, U("rank.csv")), IndexError);
    answer = "no document";
    EXPECT_THROW(Meter::attributerank(header, U("rank.csv")), JSONDecodeError);

    // A header of another width: the line, exit status 1, nothing uploaded or run.
    const struct {
        const char* first_row;
        const char* line;
    } mismatches[] = {
        {"x,\"y,z\",w\n", "The 3 columns present in the data passed to attribute rank does not "
                          "match the 4 columns that were expected.\n"},
        {"\n1,2,3,4\n", "The 0 columns present in the data passed to attribute rank does not "
                        "match the 4 columns that were expected.\n"},
    };
    for (const auto& m : mismatches) {
        Meter::dontconnect();
        words.clear();
        write_file(U("other.csv"), m.first_row);
        CaptureStdout out;
        try {
            Meter::attributerank(header, U("other.csv"));
            ADD_FAILURE() << "no exit";
        } catch (const SystemExit& e) {
            EXPECT_EQ(e.code, 1);
        }
        EXPECT_EQ(out.text(), m.line);
        // With the tool not run and the folder empty, the width must have been checked on the
        // user's file, before any upload.
        EXPECT_TRUE(words.empty());
        EXPECT_TRUE(working_files().empty());
    }
    EXPECT_THROW(Meter::attributerank(header, U("missing.csv")), FileNotFoundError);
}

TEST_F(MeterTest, ConversionsFetchAndPrint) {
    // Word 1 is the output file of the export. The colour sequence in the printed text is there to
    // test what reaches the terminal.
    tools_.add("export", [](const Words& w, ToolIO& io) {
        write_file(w[1], "onnx bytes");
        io.out << "graph \x1b[31mtext\n";
    });
    tools_.add("printmodel_pt", [](const Words&, ToolIO& io) { io.out << "Sequential(\x1b]0;T\x07)"; });
    fs::create_directory(user_ / "out dir");
    {
        CaptureStdout out;
        // Without the last argument the model is only saved, and the tool's text is not shown.
        Meter::getONNXModel(U("out dir/net.onnx"));
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(read_file(U("out dir/net.onnx")), "onnx bytes");
    {
        CaptureStdout out;
        // Escape bytes are printed as visible \x1b while line breaks stay. Each text gets one more
        // line break at its end: the graph had one already and ends with two, the model's text had
        // none.
        Meter::getONNXModel(U("out dir/net.onnx"), U("model.pt"), true);
        Meter::printModel();
        // A service's text never reaches the terminal raw.
        EXPECT_EQ(out.text(), "graph \\x1b[31mtext\n\nSequential(\\x1b]0;T\\x07)\n");
    }
}

TEST_F(MeterTest, AccountAndFilePassThroughs) {
    // Local backend: terminate refuses quietly, the password change loudly.
    {
        CaptureStdout out;
        // The refusal is seen only in the return value. A caller that ignores it gets neither an
        // exception nor a message.
        EXPECT_FALSE(Meter::terminate());
        EXPECT_EQ(out.text(), "");
    }
    const auto [type, text] = error_of([] { Meter::chpasswd(); });
    EXPECT_EQ(type, "ConnectionError");
    EXPECT_EQ(text, "Zenvolt change_password: not available for local version.");
    EXPECT_NO_THROW(Meter::server_ping("cloud.example", std::nullopt, "CLASSIFICATION"));
    EXPECT_NO_THROW(Meter::logout());

    Meter::upload(U("a.py"));
    // Only the base name counts, looked up in the working folder. The file val.csv does exist at
    // the path given below, but it was not uploaded, so the answer is false.
    EXPECT_TRUE(Meter::exists(U("a.py")));
    EXPECT_FALSE(Meter::exists(U("val.csv")));
    fs::create_directory(user_ / "got");
    Meter::download("a.py", U("got/a.py"));
    EXPECT_EQ(read_file(U("got/a.py")), "user a.py\n");
    // The name must stay inside the working folder; one that climbs out of it is refused.
    EXPECT_THROW(Meter::download("../a.py", U("got/b.py")), ValueError);

    // Probes pass no token: they answer where the token is refused.
    struct RefusingDB : rpcserver::UserDatabase {
        rpcserver::UserRecord authenticate_token(const std::string& token) override {
            return {false, token, "nobody", "/nowhere", "", ""};
        }
    };
    // Puts a user database that rejects each token behind the service. After this version and
    // about still answer, while an operation such as modelmeter fails.
    rpcserver::init(tmp_.string(), std::make_shared<RefusingDB>());
    EXPECT_EQ(Meter::version(), rpcserver::version());
    EXPECT_EQ(Meter::about(), rpcserver::about());
    EXPECT_THROW(Meter::modelmeter(), rpcserver::UnAuthorizedUserException);

    // Removes the whole working folder and not just its content, which is why wd() no longer
    // exists although the backend is still bound.
    EXPECT_TRUE(Meter::wipe());
    EXPECT_FALSE(fs::exists(wd()));
    EXPECT_FALSE(Meter::wipe());  // the folder is gone: a failure, answered false
}

TEST_F(MeterTest, BeforeAnySetUp) {
    // A new session replaces the one SetUp made, and what dontconnect had bound goes with it. The
    // calls below thus find no backend and no service.
    meter_.emplace();
    EXPECT_FALSE(Meter::wipe());
    // A missing set-up is reported as RuntimeError, even though clean.csv exists in the current
    // folder.
    EXPECT_THROW(Meter::datameter("clean.csv"), RuntimeError);
    EXPECT_THROW(Meter::about(), RuntimeError);
    // terminate binds a new account client first and goes on with it.
    EXPECT_FALSE(Meter::terminate());
    EXPECT_TRUE(Meter::backend());
}

TEST_F(MeterTest, BadFileArgumentsEndTheOperationBeforeAnyTool) {
    // The error names the full path as the user gave it, not the base name used in the working
    // folder.
    const auto [type, text] = error_of([&] { Meter::buildModel(std::nullopt, U("missing.csv")); });
    EXPECT_EQ(type, "FileNotFoundError");
    EXPECT_EQ(text, "Zenvolt.upload() file " + U("missing.csv") + " not found");
    // A path that ends in a slash has no base name, so there is nothing to call the file in the
    // working folder.
    EXPECT_THROW(Meter::splitTrainVal(std::nullopt, "out/"), ValueError);
    EXPECT_EQ(error_of([] { Meter::modelmeter(".."); }).first, "FileNotFoundError");
    // SetUp emptied the recorder, so one entry here would mean that a tool had been started in
    // spite of the bad argument.
    EXPECT_TRUE(recorder().take().empty());
    EXPECT_FALSE(rpcserver::isBusy());
}

}  // namespace
}  // namespace vgf
