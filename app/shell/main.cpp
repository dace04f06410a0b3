// Process entry: the application object, the desktop shell and the event loop.
//
// The services and the screens plug in from their own folders: services/ defines
// QUORLAN_WITH_SERVICES on this target and provides makeServiceFactory(); ui/ defines
// QUORLAN_WITH_UI and provides installScreens(shell), which names the root views.
#include "app/core/QuorlanApp.h"
#include "app/shell/DesktopShell.h"
#include "app/shell/PlaceholderServices.h"

#ifdef QUORLAN_WITH_SERVICES
#include "services/ServiceFactory.h"
#endif
#ifdef QUORLAN_WITH_UI
#include "ui/InstallScreens.h"
#endif

#include <QApplication>
#include <QQuickStyle>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

namespace {

int quitSignalSockets[2] = {-1, -1};

void onQuitSignal(int signal) {
    std::signal(signal, SIG_DFL);  // a second one ends the process at once
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(quitSignalSockets[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop, so the services shut down as on Quit.
void quitOnSignals(QCoreApplication& application) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitSignalSockets) != 0) return;
    auto* notifier = new QSocketNotifier(quitSignalSockets[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorlan"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorlan"));
    QApplication::setDesktopFileName(QStringLiteral("quorlan"));
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    quitOnSignals(application);

#ifdef QUORLAN_WITH_SERVICES
    std::unique_ptr<quorlan::ServiceFactory> services = quorlan::makeServiceFactory();
#else
    std::unique_ptr<quorlan::ServiceFactory> services = quorlan::makePlaceholderServices();
#endif

    quorlan::DesktopShell shell;
    quorlan::QuorlanApp app(std::make_unique<quorlan::AppState>(), std::move(services), &shell);
    shell.setApp(&app);
#ifdef QUORLAN_WITH_UI
    quorlan::installScreens(shell);
#endif
    if (!shell.show()) {
        std::fprintf(stderr, "Quorlan: the windows could not be loaded\n");
        return 1;
    }
    const int status = application.exec();
    shell.shutdown();
    return status;
}
