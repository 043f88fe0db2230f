// The latest release record of a repository through the GitHub command-line tool `gh`, for
// repositories whose token the application cannot read (the tool has its own login).
#pragma once

#include <QStringList>

#include <chrono>
#include <memory>

#include "ReleaseUpdates.h"

namespace quorvane::updates {

struct GhFetchSetup {
    // Only these executables are run, the first that exists; never a shell, never PATH.
    QStringList executables{QStringLiteral("/usr/bin/gh"), QStringLiteral("/usr/local/bin/gh")};
    QString hostname{QStringLiteral("github.com")};
    std::shared_ptr<UpdateClock> clock;  // none: the system clock
};

struct GhFetchLimits {
    static constexpr std::chrono::milliseconds kTerminateAfter{20000};  // then SIGTERM
    static constexpr std::chrono::milliseconds kKillAfter{2000};        // after SIGTERM: SIGKILL
    // The fetch ends as failed by now even when the tool or a child of it holds the pipe open.
    static constexpr std::chrono::milliseconds kDeadline{25000};
    static constexpr qint64 kReadSize = 16384;
};

// A CliFetch for ReleaseUpdates: runs the tool (in a process group of its own, so that the time
// limit ends its children too) and hands back its standard output, or none when the repository is
// invalid, no executable exists, it cannot start, it exits with a status other than 0, is ended
// by the time limit, or prints more than 131072 bytes.
CliFetch makeGhReleaseFetch(GhFetchSetup setup = {});

// The arguments given to the tool for a repository.
QStringList ghArguments(const QString& hostname, const QString& repository);

}  // namespace quorvane::updates
