/*
 * Fetches a repository's latest release record by running the gh tool as a child process.
 * makeGhReleaseFetch returns a CliFetch that validates the repository, picks the first existing
 * executable and creates a GhRun. GhRun owns the process, collects its standard output under a
 * size cap and enforces time limits with three timers on the injected clock. It has no parent and
 * deletes itself once the result is delivered and the process is gone; done runs at most once.
 */
#include "GhReleaseFetch.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>

#include <signal.h>
#include <unistd.h>

namespace quorvane::updates {
namespace {

// One tool invocation; created with new and never owned, it frees itself through deleteLater.
class GhRun : public QObject {
  public:
    GhRun(const QString& executable, const QStringList& arguments,
          std::shared_ptr<UpdateClock> clock, QObject* context,
          std::function<void(std::optional<QByteArray>)> done)
        : clock_(std::move(clock)),
          context_(context),
          hasContext_(context != nullptr),
          done_(std::move(done)) {
        process_ = new QProcess(this);
        // The tool must never wait for input: prompts are disabled and standard input is the null
        // device. Standard error is discarded, so only standard output is collected.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("GH_PROMPT_DISABLED"), QStringLiteral("1"));
        environment.insert(QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0"));
        environment.remove(QStringLiteral("GH_DEBUG"));
        process_->setProcessEnvironment(environment);
        process_->setStandardInputFile(QProcess::nullDevice());
        process_->setStandardErrorFile(QProcess::nullDevice());
        process_->setProcessChannelMode(QProcess::SeparateChannels);
        // Runs in the child before exec and gives it a process group whose id is its own pid, so
        // signalGroup can reach the tool's children through -pid.
        process_->setChildProcessModifier([] { ::setpgid(0, 0); });
        connect(process_, &QProcess::readyReadStandardOutput, this, &GhRun::readOutput);
        connect(process_, &QProcess::finished, this, &GhRun::exited);
        // Only a failure to start ends the fetch here; other errors are followed by finished,
        // which exited handles.
        connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                complete(std::nullopt);
            }
        });
        process_->start(executable, arguments, QIODevice::ReadOnly);
        // At kTerminateAfter the group gets SIGTERM, and kKillAfter later SIGKILL: 22 s in all
        // with the shown limits.
        terminateTimer_ = clock_->startTimer(GhFetchLimits::kTerminateAfter, [this] {
            signalGroup(SIGTERM);
            killTimer_ =
                clock_->startTimer(GhFetchLimits::kKillAfter, [this] { signalGroup(SIGKILL); });
        });
        // Completes the fetch as failed even if finished never arrives, for instance while a child
        // still holds the pipe.
        deadline_ = clock_->startTimer(GhFetchLimits::kDeadline, [this] {
            signalGroup(SIGKILL);
            complete(std::nullopt);
        });
    }

    // A run destroyed while the tool is still running kills its group and waits up to one second.
    ~GhRun() override {
        if (process_->state() != QProcess::NotRunning) {
            signalGroup(SIGKILL);
            process_->waitForFinished(1000);
        }
    }

  private:
    void signalGroup(int signal) {
        // Until QProcess has seen the child exit, the child has not been reaped, so its id (and
        // that of its group) still belongs to it. Before the child has made its group (just after
        // the fork) only the child itself can be reached.
        const auto pid = static_cast<pid_t>(process_->processId());
        if (process_->state() != QProcess::NotRunning && pid > 0) {
            // A negative pid addresses the whole group.
            if (::kill(-pid, signal) != 0) {
                ::kill(pid, signal);
            }
        }
    }

    void readOutput() {
        while (true) {
            const QByteArray chunk = process_->read(GhFetchLimits::kReadSize);
            // Reads until nothing is buffered. Past the cap, chunks are still read and dropped, so
            // the pipe keeps draining.
            if (chunk.isEmpty()) {
                return;
            }
            if (tooLarge_) {
                continue;
            }
            // Crossing the cap discards everything gathered and asks the tool to stop; exited then
            // reports none.
            if (output_.size() + chunk.size() > ReleaseUpdates::kMaxReleaseBytes) {
                tooLarge_ = true;
                output_.clear();
                signalGroup(SIGTERM);
                continue;
            }
            output_ += chunk;
        }
    }

    void exited(int exitCode, QProcess::ExitStatus status) {
        // Output still buffered when the process ends is collected before the result is judged.
        readOutput();
        if (tooLarge_ || status != QProcess::NormalExit || exitCode != 0) {
            complete(std::nullopt);
        } else {
            complete(std::move(output_));
        }
        // Always true by now; this also frees a run that the deadline completed earlier while the
        // process was still alive.
        if (completed_) {
            deleteLater();
        }
    }

    void complete(std::optional<QByteArray> result) {
        if (completed_) {
            return;
        }
        completed_ = true;
        terminateTimer_.reset();
        deadline_.reset();
        // done_ is moved out so the callback can run only once.
        auto done = std::move(done_);
        if (process_->state() == QProcess::NotRunning) {
            killTimer_.reset();
            deleteLater();
        }
        // Otherwise this object stays until the process has gone (exited() deletes it), so that
        // the kill timer still ends it and nothing blocks.
        if (!hasContext_ || context_) {
            done(std::move(result));
        }
    }

    std::shared_ptr<UpdateClock> clock_;
    QPointer<QObject> context_;
    // Records whether a context was passed at all, because the QPointer alone cannot tell a null
    // argument from a destroyed object.
    bool hasContext_;
    std::function<void(std::optional<QByteArray>)> done_;
    QProcess* process_ = nullptr;
    QByteArray output_;
    bool tooLarge_ = false;
    bool completed_ = false;
    std::unique_ptr<UpdateTimer> terminateTimer_;
    std::unique_ptr<UpdateTimer> killTimer_;
    std::unique_ptr<UpdateTimer> deadline_;
};

}  // namespace

// For repository "owner/name" the last argument is "repos/owner/name/releases/latest". It is asked
// of the given host with the GitHub JSON media type and a fixed API version.
QStringList ghArguments(const QString& hostname, const QString& repository) {
    return {QStringLiteral("api"),
            QStringLiteral("--method"),
            QStringLiteral("GET"),
            QStringLiteral("--hostname"),
            hostname,
            QStringLiteral("-H"),
            QStringLiteral("Accept: application/vnd.github+json"),
            QStringLiteral("-H"),
            QStringLiteral("X-GitHub-Api-Version: 2022-11-28"),
            QStringLiteral("repos/") + repository + QStringLiteral("/releases/latest")};
}

CliFetch makeGhReleaseFetch(GhFetchSetup setup) {
    if (!setup.clock) {
        setup.clock = systemUpdateClock();
    }
    return [setup](const QString& repository, QObject* context,
                   std::function<void(std::optional<QByteArray>)> done) {
        // These failures call done synchronously, before the fetch returns.
        if (!ReleaseUpdates::isValidRepository(repository)) {
            done(std::nullopt);
            return;
        }
        QString executable;
        // Uses the first candidate that is a regular executable file; no search path is consulted.
        for (const QString& candidate : setup.executables) {
            const QFileInfo info(candidate);
            if (info.isFile() && info.isExecutable()) {
                executable = candidate;
                break;
            }
        }
        if (executable.isEmpty()) {
            done(std::nullopt);
            return;
        }
        new GhRun(executable, ghArguments(setup.hostname, repository), setup.clock, context,
                  std::move(done));
    };
}

}  // namespace quorvane::updates
