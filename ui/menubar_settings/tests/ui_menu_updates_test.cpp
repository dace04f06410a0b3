// The Updates card: the build's version texts and date, the automatic-check switch, and a
// check now against an appcast served over TLS on 127.0.0.1 by the test.
#include "app/core/UpdateChecker.h"
#include "app/core/UserDefaults.h"
#include "app/tests/TestSupport.h"
#include "ui/menubar_settings/UpdateSettings.h"

#include <QFile>
#include <QLocale>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

#include <utime.h>

using namespace quorlan;
using namespace quorlan::test;
using quorlan::menubar::UpdateSettings;

namespace {

// A self-signed certificate for 127.0.0.1, valid 2000 to 2100.
const char kCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBZzCCAQ2gAwIBAgIBATAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAkxMjcuMC4w
LjEwIBcNMDAwMTAxMDAwMDAwWhgPMjEwMDAxMDEwMDAwMDBaMBQxEjAQBgNVBAMM
CTEyNy4wLjAuMTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABJftw87BW0E3ysau
Eknk10SWQSWlcjaXbpPkW4X5H8nlQc7CopU53617Q9rQqgLjjZv6GUlutfP7HoLz
Ger/LKijTjBMMA8GA1UdEwEB/wQFMAMBAf8wGgYDVR0RBBMwEYcEfwAAAYIJbG9j
YWxob3N0MB0GA1UdDgQWBBQ0YpX6lqd2dYHkJWy9Rp3q0ZPiKDAKBggqhkjOPQQD
AgNIADBFAiEAlh6VB18qY7X4a2P3qvJlpMJEAPouDuGUIGqomOf3wQsCICRsaPrN
XDRaMCyQJV6mBTB5Vwi1TZpDUk/qCQTgvFBg
-----END CERTIFICATE-----
)";
const char kKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg6hpgfM06JkIPEhm+
8c4PZytibtqqHPvbCDpQCOC0hUmhRANCAASX7cPOwVtBN8rGrhJJ5NdElkElpXI2
l26T5FuF+R/J5UHOwqKVOd+te0Pa0KoC442b+hlJbrXz+x6C8xnq/yyo
-----END PRIVATE KEY-----
)";

QByteArray appcast(const QString& build, const QString& version) {
    return QStringLiteral(
               R"(<?xml version="1.0"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">)"
               R"(<channel><item><title>Quorlan %2</title><link>https://example.org/%2</link>)"
               R"(<sparkle:version>%1</sparkle:version><sparkle:shortVersionString>%2</sparkle:shortVersionString>)"
               R"(</item></channel></rss>)")
        .arg(build, version)
        .toUtf8();
}

// Serves one body to every request, over TLS.
class FeedServer : public QObject {
public:
    FeedServer() {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(QByteArray(kCertificate)));
        tls.setPrivateKey(QSslKey(QByteArray(kKey), QSsl::Ec));
        server_.setSslConfiguration(tls);
        connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                auto* buffer = new QByteArray;
                connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    if (!buffer->contains("\r\n\r\n")) return;
                    ++requests;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nConnection: close\r\n"
                                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        server_.listen(QHostAddress::LocalHost, 0);
    }
    QString url() const { return QStringLiteral("https://127.0.0.1:%1/appcast.xml").arg(server_.serverPort()); }

    QByteArray body;
    int requests = 0;

private:
    QSslServer server_;
};

class Updates : public TempXdg {
protected:
    void SetUp() override {
        TempXdg::SetUp();
        // the test's certificate is trusted by this process only
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.addCaCertificate(QSslCertificate(QByteArray(kCertificate)));
        QSslConfiguration::setDefaultConfiguration(c);
        defaults_ = std::make_unique<UserDefaults>(folder());
    }
    std::unique_ptr<UserDefaults> defaults_;
};

TEST_F(Updates, CheckNowAgainstTheFeed) {
    ASSERT_TRUE(QSslSocket::supportsSsl());
    FeedServer feed;
    feed.body = appcast("999999", "9.9");
    UpdateChecker checker(*defaults_, feed.url());
    UpdateSettings card;
    card.setUpdater(&checker);
    EXPECT_EQ(card.statusText(), "");

    int statusChanges = 0;
    QObject::connect(&card, &UpdateSettings::statusChanged, [&] { ++statusChanges; });
    card.checkForUpdates();
    EXPECT_TRUE(card.checking());
    ASSERT_TRUE(processEventsUntil([&] { return !card.checking(); }));
    EXPECT_EQ(card.statusText(), "Quorlan 9.9 is available.");
    EXPECT_EQ(feed.requests, 1);
    EXPECT_GE(statusChanges, 2);

    feed.body = appcast("0", "0.0.1");
    card.checkForUpdates();
    ASSERT_TRUE(processEventsUntil([&] { return !card.checking(); }));
    EXPECT_EQ(card.statusText(), "Quorlan is up to date.");

    feed.body = "<rss><channel><item>";
    card.checkForUpdates();
    ASSERT_TRUE(processEventsUntil([&] { return !card.checking(); }));
    EXPECT_TRUE(card.statusText().startsWith("the update feed is not valid")) << card.statusText().toStdString();
    EXPECT_EQ(feed.requests, 3);
}

TEST_F(Updates, AutomaticCheckSwitch) {
    UpdateChecker checker(*defaults_, "https://updates.invalid/appcast.xml");
    UpdateSettings card;
    card.setUpdater(&checker);
    EXPECT_TRUE(card.hasFeed());
    EXPECT_TRUE(card.autoCheck()) << "on by default";
    card.setAutoCheck(false);
    EXPECT_FALSE(checker.automaticallyChecksForUpdates());
    EXPECT_FALSE(UpdateChecker(*defaults_, "https://updates.invalid/appcast.xml").automaticallyChecksForUpdates())
        << "the checker keeps the choice";

    // a build without a feed: the switch shows off, whatever was chosen, and the card says why
    defaults_->setBoolean("SUEnableAutomaticChecks", true);
    UpdateChecker feedless(*defaults_, "");
    ASSERT_TRUE(feedless.feedUrl().isEmpty()) << "a build with a feed: this case needs none";
    UpdateSettings noFeed;
    noFeed.setUpdater(&feedless);
    EXPECT_FALSE(noFeed.hasFeed());
    EXPECT_FALSE(noFeed.autoCheck());
    EXPECT_EQ(noFeed.statusText(), "No update feed is configured.");

    // without a checker the switch stays off and the button does nothing
    UpdateSettings bare;
    int notified = 0;
    QObject::connect(&bare, &UpdateSettings::autoCheckChanged, [&] { ++notified; });
    bare.setAutoCheck(true);
    EXPECT_FALSE(bare.autoCheck());
    EXPECT_EQ(notified, 1) << "so a switch that was flipped goes back off";
    bare.checkForUpdates();
    EXPECT_EQ(bare.statusText(), "No update feed is configured.");
}

TEST_F(Updates, BuildDateOfTheProgram) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    qputenv("TZ", "UTC");
    tzset();
    UpdateSettings card;
    const QString program = dir_.path() + "/quorlan";
    write(program, "#!");
    utimbuf times{1704207840, 1704207840};  // 2024-01-02 15:04 UTC
    ASSERT_EQ(utime(QFile::encodeName(program).constData(), &times), 0);
    card.setProgramPath(program);
    EXPECT_EQ(card.builtText().toStdString(), "Jan 2, 2024, 3:04\u202fPM");
    card.setProgramPath(dir_.path() + "/missing");
    EXPECT_EQ(card.builtText(), QString(QChar(0x2014)));
    EXPECT_TRUE(card.buildText().startsWith('(') && card.buildText().endsWith(')'));
    QLocale::setDefault(QLocale::c());
}

}  // namespace
