// quorvane-update-check as a child process: the test variables lead it to the local server, the
// extra certificate is the only way it trusts that server, and anything but loopback is ignored.
#include <gtest/gtest.h>

#include <QProcess>

#include "update_test_support.h"

namespace quorvane::updates {
namespace {

using testing::CannedResponse;
using testing::waitUntil;

struct CommandRun {
    int status = -1;
    QString output;
};

CommandRun runCheck(const std::vector<std::pair<QString, QString>>& variables) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QUORVANE_UPDATE_FEED_URL", "QUORVANE_UPDATE_REPOSITORY",
                             "QUORVANE_UPDATE_API_BASE", "QUORVANE_UPDATE_CA_FILE"}) {
        environment.remove(name);
    }
    for (const auto& [name, value] : variables) {
        environment.insert(name, value);
    }
    process.setProcessEnvironment(environment);
    process.start(QUORVANE_UPDATE_CHECK, {});
    // The server answers from this process's event loop.
    EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }));
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
}

TEST(UpdateCheckCommand, FollowsTheLoopbackTestVariables) {
    testing::HttpsTestServer server;
    server.respond("/feed.xml", CannedResponse::ok(R"(<rss version="2.0"
xmlns:u="https://quorvane.app/xml-namespaces/updates"><channel><item>
<link>https://quorvane.app/releases/9.0</link><u:shortVersionString>9.0</u:shortVersionString>
<enclosure url="https://quorvane.app/q.tar" length="1" type="application/octet-stream"/>
</item></channel></rss>)"));
    const QString ca = QString::fromStdString(testing::testCertificate().certificateFile);
    const QString feed = server.url("/feed.xml").toString();

    const CommandRun trusted =
        runCheck({{"QUORVANE_UPDATE_FEED_URL", feed}, {"QUORVANE_UPDATE_CA_FILE", ca}});
    EXPECT_EQ(trusted.status, 0) << trusted.output.toStdString();
    EXPECT_TRUE(trusted.output.contains("state: available 9.0 https://quorvane.app/releases/9.0"))
        << trusted.output.toStdString();
    EXPECT_TRUE(trusted.output.contains("outcome shown to the user: version available"));

    // Without the extra certificate the server is not trusted; nothing turns that off.
    const CommandRun untrusted = runCheck({{"QUORVANE_UPDATE_FEED_URL", feed}});
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_TRUE(untrusted.output.contains("state: failed")) << untrusted.output.toStdString();

    // An address off this machine (or not https) is ignored; the build has no feed or repository.
    const auto before = server.requests().size();
    for (const QString& ignored :
         {QString("https://example.com/feed.xml"), QString(feed).replace("https:", "http:")}) {
        const CommandRun run =
            runCheck({{"QUORVANE_UPDATE_FEED_URL", ignored}, {"QUORVANE_UPDATE_CA_FILE", ca}});
        EXPECT_EQ(run.status, 2) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains("updates are not configured"));
    }
    EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace quorvane::updates
