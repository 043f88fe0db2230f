#pragma once

// Where and how the diagnostics files are written. Fixed file names in a folder that another
// user can write to could be replaced by that user's file or link, so the files live in the
// user's private runtime folder, are created under fresh names that are never followed through
// a link, and replace the previous file in one step.

#include <QString>
#include <string_view>

// The default folder: "quorvane" in $XDG_RUNTIME_DIR, else a folder of this user's own in the
// temporary directory. Never created here.
QString defaultDiagnosticsDirectory();

// Writes `bytes` as `name` inside `directory` (created with its missing parents, private to the
// user): a new file under a temporary name, then renamed over the old one. A directory that is
// a symbolic link, or a private fallback folder that is not this user's own, is not written
// into. Returns whether the file was replaced; callers ignore failures.
bool writeDiagnosticsFile(const QString& directory, const QString& name, std::string_view bytes);

// "--diagnostics" is among the process's command-line arguments.
bool diagnosticsRequested();
