// The screen tests' pieces: the real shell and app over the scripted runtime, a collector of
// what QML logs, waits on events (with a generous safety limit, never as a deadline), item
// look-ups and pictures of the windows.
#pragma once

#include "app/core/QuorlanApp.h"
#include "app/shell/DesktopShell.h"
#include "app/tests/TestSupport.h"
#include "services/APIServer.h"
#include "services/InferenceEngine.h"
#include "services/ModelManager.h"
#include "services/testing/FakeRuntime.h"
#include "ui/InstallScreens.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMutex>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>

#include <functional>

namespace quorlan::test {

inline QMutex& logMutex() {
    static QMutex m;
    return m;
}
inline QStringList& logged() {
    static QStringList l;
    return l;
}

inline void collectLog(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    // the offscreen platform's own notices are not the screens' doing
    if (message.contains(QLatin1String("This plugin does not support")) || message.contains(QLatin1String("QSystemTrayIcon")))
        return;
    QMutexLocker lock(&logMutex());
    logged() << message;
}

// What was logged since the last call, one message a line.
inline std::string takeLog() {
    QMutexLocker lock(&logMutex());
    const std::string out = logged().join("\n").toStdString();
    logged().clear();
    return out;
}

// Processes events until `done` holds. The limit only keeps a broken build from hanging.
inline bool waitFor(const std::function<bool()>& done, int limitMs = 120000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!done()) QThread::msleep(1);
    }
    return done();
}

// Lets queued work (bindings, deferred deletes, posted calls) run: events until none is left.
inline void settle() {
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

struct FakeServices : ServiceFactory {
    std::shared_ptr<services::testing::FakeRuntime> runtime = std::make_shared<services::testing::FakeRuntime>();
    std::string hubEndpoint;
    std::unique_ptr<InferenceEngineInterface> makeEngine(AppState& state) override {
        InferenceEngineOptions options;
        options.runtime = runtime;
        options.memoryPollInterval = std::chrono::milliseconds(50);
        options.hubEndpoint = hubEndpoint;
        return std::make_unique<InferenceEngine>(state, options);
    }
    std::unique_ptr<APIServerInterface> makeServer(AppState& state, InferenceEngineInterface& engine) override {
        return std::make_unique<APIServer>(state, static_cast<InferenceEngine&>(engine));
    }
    std::unique_ptr<ModelManagerInterface> makeModelManager(AppState& state, const QStringList& paths) override {
        return std::make_unique<ModelManager>(state, paths);
    }
};

// A question and a reply with prose, a code block, a link and its statistics line.
inline QList<ChatMessage> codeConversation() {
    ChatMessage user("user", "Show me *some* code");
    ChatMessage reply("assistant",
                      "Here is a **small** program with *one* function and a ~~long~~ short `main`:\n"
                      "```cpp\nint main() {\n    return 0;  // nothing to do\n}\n```\n"
                      "# Notes\n- it compiles as is\n- see [the reference](https://en.cppreference.com)\n\nDone.");
    reply.tokenCount = 12;
    reply.tokensPerSecond = 30.5;
    reply.promptTokenCount = 7;
    reply.timeToFirstToken = 0.25;
    return {user, reply};
}

// The real shell and app over the fake services, with the screens installed.
struct Running {
    explicit Running(std::unique_ptr<FakeServices> factory = std::make_unique<FakeServices>(),
                     std::unique_ptr<AppState> state = nullptr)
        : runtime(factory->runtime),
          app(state ? std::move(state)
                    : std::make_unique<AppState>(AppStateOptions{{}, std::make_shared<MemorySecretStore>()}),
              std::move(factory), &shell) {
        shell.setApp(&app);
        installScreens(shell);
    }
    ~Running() { shell.shutdown(); }
    AppState& state() { return app.appState(); }

    // Shows the main window, past the notes of a new build that its first showing raises.
    QQuickWindow* show() {
        if (!shell.show()) return nullptr;
        QQuickWindow* window = shell.mainWindow();
        settle();
        QObject* sheet = window->findChild<QObject*>(QStringLiteral("whatsNew"));
        if (sheet && sheet->property("visible").toBool())
            if (QObject* button = window->findChild<QObject*>(QStringLiteral("continueButton")))
                QMetaObject::invokeMethod(button, "clicked");
        waitFor([&] { return !sheet || !sheet->property("visible").toBool(); });
        return window;
    }

    std::shared_ptr<services::testing::FakeRuntime> runtime;
    DesktopShell shell;
    QuorlanApp app;
};

inline bool isShown(QQuickItem* item) {
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0.0) return false;
    return true;
}

// The visible items of that name under `root` (delegates have no QObject parent).
inline int countItems(QQuickItem* root, const QString& name) {
    int n = root->objectName() == name && root->isVisible() ? 1 : 0;
    for (QQuickItem* child : root->childItems()) n += countItems(child, name);
    return n;
}

inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

// The first shown item of that name.
inline QQuickItem* findShown(QQuickItem* root, const QString& name) {
    if (!root->isVisible()) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findShown(child, name)) return found;
    return nullptr;
}

inline QQuickItem* shownScreen(QQuickWindow* window) {
    auto* detail = window->findChild<QQuickItem*>(QStringLiteral("detail"));
    return detail ? qobject_cast<QQuickItem*>(detail->property("current").value<QObject*>()) : nullptr;
}

// With QUORLAN_UI_SHOTS set to a folder, leaves a picture of `image` there.
inline void savePicture(const QImage& image, const QString& name) {
    const QString folder = qEnvironmentVariable("QUORLAN_UI_SHOTS");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    image.save(folder + "/" + name + ".png");
}

}  // namespace quorlan::test
