// The application as a user runs it: `quorlan` started without a display, with settings that
// auto-load a tiny model from an additional storage folder and enable the API, answers
// HTTP clients with that model and quits cleanly on SIGTERM.
#include "ServicesTestSupport.h"

#include "model_fixtures.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

// App runs the real program as a child process with its own environment and log file, and
// ServedApp prepares a temporary folder with model, settings and port before it creates that App.
// The settings must be on disk first, because the program is started in the same constructor. A
// test then polls with waitForModels until the API answers, talks to it over HTTP and ends it with
// terminate, whose result is the exit status. The program's log is added to failure messages, as
// its output is not visible otherwise.
extern char** environ;

using namespace quorlan::test;

namespace {

namespace fs = std::filesystem;

class App {
public:
    App(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& environment) {
        std::vector<std::string> env;
        // The environ array ends with a null pointer. Inherited entries are kept unless the caller
        // sets the same name, so that no name such as HOME is passed twice with two values.
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& [k, v] : environment) replaced |= k == name;
            if (!replaced) env.push_back(entry);
        }
        for (const auto& [k, v] : environment) env.push_back(k + "=" + v);
        // These pointers lead into the strings of env, so env must not change from here on and
        // must live until posix_spawn has returned. The closing null marks the end of the array.
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string program = QUORLAN_APP_PATH;
        const std::string out = (root / "app.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child performs the actions in the order they were added. Descriptor 1 has to be
        // opened onto the log before it is duplicated to 2; the other way round, stderr would go
        // to the test's own stdout.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        // posix_spawn returns 0 on success and an error number otherwise; it does not set errno
        // for the caller to read.
        started_ = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        log_ = root / "app.log";
    }
    ~App() {
        // A failed ASSERT returns from the test before terminate is called, so the program is
        // ended here by force. The waitpid after the kill collects the child, which would
        // otherwise remain as a zombie.
        if (started_ && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return started_; }

    // The exit status after SIGTERM; -1 when it had to be killed or died of a signal.
    int terminate(int timeoutMs = 15000) {
        ::kill(pid_, SIGTERM);
        // The steady clock keeps the limit correct even when the system time is changed during the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // With WNOHANG the call returns 0 while the child still runs and its pid once it has
            // ended, so the loop can keep an eye on the deadline.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The pid is free for reuse after it has been collected; the flag keeps the
                // destructor from signalling it again.
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // On a timeout exited_ stays false, which leaves the kill to the destructor.
        return -1;
    }
    bool running() { return !exited_ && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // Reads the file afresh on each call, so a message shows what was written up to that moment. A
    // log that cannot be opened gives an empty text.
    std::string log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    pid_t pid_ = 0;
    bool started_ = false;
    bool exited_ = false;
    fs::path log_;
};

// A tiny model in an additional storage folder, settings that auto-load it and enable the
// API (with `extra` settings), and the application started over them.
struct ServedApp {
    // Members are destroyed in reverse order, so the program, declared last, is gone before this
    // folder is removed.
    QTemporaryDir temp;
    fs::path root;
    int port = 0;
    std::unique_ptr<App> app;

    explicit ServedApp(const nlohmann::json& extra = nlohmann::json::object()) {
        root = temp.path().toStdString();
        const fs::path storage = root / "storage";
        fixtures::LlamaFixture model;
        model.tieWordEmbeddings = false;
        model.seed = 3;
        // The last two folder names form the id "acme/tiny-llama", which autoLoadModelId below has
        // to repeat exactly.
        fixtures::writeLlamaFolder(storage / "models" / "acme" / "tiny-llama", model);

        // The port is picked before the start because the program learns it from its settings
        // file.
        port = freePort();
        nlohmann::json config = {{"port", port},
                                 {"apiEnabled", true},
                                 {"autoLoadModelId", "acme/tiny-llama"},
                                 {"additionalModelPaths", {storage.string()}},
                                 {"maxTokens", 12},
                                 {"temperature", 0}};
        // update replaces keys that exist and adds the others: {"apiKey": ...} becomes a seventh
        // setting beside the six above, and the default empty object changes nothing.
        config.update(extra);
        // This folder has to agree with XDG_DATA_HOME below, which points at root / "data".
        fs::create_directories(root / "data" / "Quorlan");
        fixtures::writeText(root / "data" / "Quorlan" / "config.json", config.dump());

        // Home, data, config and cache folders all lie below the temporary root, so the run
        // neither reads nor changes the settings of the user who runs the tests.
        app = std::make_unique<App>(root, std::vector<std::pair<std::string, std::string>>{
                                              {"QT_QPA_PLATFORM", "offscreen"},
                                              {"HOME", (root / "home").string()},
                                              {"XDG_DATA_HOME", (root / "data").string()},
                                              {"XDG_CONFIG_HOME", (root / "config").string()},
                                              {"XDG_CACHE_HOME", (root / "cache").string()},
                                              {"HF_HOME", (root / "hf").string()},
                                              // no keyring: the secrets stay in the data folder
                                              {"DBUS_SESSION_BUS_ADDRESS",
                                               "unix:path=" + (root / "no-bus").string()}});
    }

    // Polls until the server answers (it starts once the auto-load has ended).
    HttpResponse waitForModels(const std::vector<std::string>& headers = {}) {
        HttpResponse models;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The wait also ends when the program has died, so a crash at start fails at once instead
        // of after 30 seconds. The caller gets the last answer, whatever its status, and has to
        // check it.
        while (std::chrono::steady_clock::now() < deadline && app->running()) {
            models = httpExchange(port, requestText("GET", "/v1/models", headers));
            if (models.status == 200) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return models;
    }
};

TEST(AppServing, AutoLoadedTinyModelAnswersOverHttpAndTheAppQuitsCleanly) {
    ServedApp served;
    ASSERT_TRUE(served.temp.isValid());
    App& app = *served.app;
    const int port = served.port;
    ASSERT_TRUE(app.started());

    const HttpResponse models = served.waitForModels();
    ASSERT_EQ(models.status, 200) << app.log();
    EXPECT_EQ(nlohmann::json::parse(models.body)["data"][0]["id"], "acme/tiny-llama") << app.log();

    // The request names the model "tiny", which is not the id of the loaded one, and is still
    // answered.
    const HttpResponse reply = httpExchange(
        port, requestText("POST", "/v1/chat/completions", {"Content-Type: application/json"},
                          R"({"model":"tiny","messages":[{"role":"user","content":"Hello the world"}]})"));
    ASSERT_EQ(reply.status, 200) << app.log();
    const nlohmann::json answer = nlohmann::json::parse(reply.body);
    EXPECT_EQ(answer["object"], "chat.completion");
    EXPECT_FALSE(answer["choices"][0]["message"]["content"].get<std::string>().empty());
    const int64_t n = answer["usage"]["completion_tokens"];
    EXPECT_GT(n, 0);
    // The request sets no limit of its own, so the 12 comes from maxTokens in the settings file.
    EXPECT_LE(n, 12) << "the settings' token limit";

    EXPECT_EQ(app.terminate(), 0) << app.log();
    // A status of 0 means that no answer came back at all.
    EXPECT_EQ(httpExchange(port, requestText("GET", "/health")).status, 0) << "nothing listens any more";
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string entries = path ? path : "";
    // Walks the entries between the colons; a missing colon makes end the length of the text. For
    // "/a::/b" it looks at 0 to 2, skips the empty entry at 3, looks at 4 to 6 and stops with at =
    // 7. An unset PATH becomes one empty entry and gives false.
    for (std::size_t at = 0; at <= entries.size();) {
        const std::size_t end = std::min(entries.find(':', at), entries.size());
        const fs::path candidate = fs::path(entries.substr(at, end - at)) / program;
        if (end > at && ::access(candidate.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// The official OpenAI client (the npm package scripts/setup.sh installs into the build)
// against the application: a plain answer, a stream, the stream helper, the model list
// and a wrong key.
TEST(AppServing, TheOfficialOpenAIClientIsServed) {
    // Without npm or node the test is skipped, but with both present a client that was not
    // installed is a failure, so a half-finished setup does not pass unnoticed.
    if (!onPath("npm") || !onPath("node"))
        GTEST_SKIP() << "npm is not installed, so the OpenAI client cannot be: run scripts/setup.sh";
    const fs::path clientFolder = QUORLAN_OPENAI_CLIENT_DIR;
    ASSERT_TRUE(fs::exists(clientFolder / "node_modules" / "openai" / "package.json"))
        << "the OpenAI client is not installed in " << clientFolder << ": run scripts/setup.sh";

    const std::string key = "client-check-key";
    ServedApp served(nlohmann::json{{"apiKey", key}});
    ASSERT_TRUE(served.temp.isValid());
    ASSERT_TRUE(served.app->started());
    // The key has to be sent while waiting too; without it the route would answer 401 until the
    // deadline.
    ASSERT_EQ(served.waitForModels({"Authorization: Bearer " + key}).status, 200) << served.app->log();

    // The single quotes keep paths with blanks in one argument. 2>&1 merges the script's errors
    // into the pipe, where the failure message can show them.
    const std::string command = "node '" + std::string(QUORLAN_OPENAI_CLIENT_CHECK) + "' '" + clientFolder.string() +
                                "' 'http://127.0.0.1:" + std::to_string(served.port) + "/v1' '" + key +
                                "' 'acme/tiny-llama' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // The buffer is not null-terminated, so exactly the n bytes read are appended; fread returns 0
    // at the end of the output.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // pclose waits for the command and returns a wait status, not an exit code, hence the macros
    // below.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << "\n" << served.app->log();
    // Exit status 0 alone would not show that every step ran, so each one must have reported
    // itself. "create done" is not contained in "create stream done", which keeps the two steps
    // apart.
    for (const char* check : {"models.list", "create", "create stream", "stream helper", "wrong key"})
        EXPECT_NE(output.find(std::string(check) + " done"), std::string::npos) << check << "\n" << output;

    EXPECT_EQ(served.app->terminate(), 0) << served.app->log();
}

}  // namespace
