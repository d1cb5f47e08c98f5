// Temporary files of the figure fence (EPS conversions, figure renders of the PDF
// writer's child): "<dir>/quarvelle-fence-<key>-<pid>-<n>.pdf", created
// exclusively and removed by their user. The key is the FNV-1a-64 of the driver's
// working directory (the project's mirror), the same tag the daemon computes for
// the mirror, so the daemon's sweep and the driver's start-up clean-up agree on
// whose files these are.
//
// State (process-wide, the driver's main thread): the session key ("x" until a
// session begins), the sequence number of the last name (every attempt takes the
// next), and the temp directory (TMPDIR when absolute, else /tmp; fixed on first use).
#pragma once

#include <cstddef>
#include <string>

// Sets the session key and removes the files of this key whose process is gone
// (or is this one); how many were removed.
int fence_tmp_begin_session(const char* session);
// 1 with the path of a new empty file (mode 0600) in buffer, 0 on failure.
int fence_tmp_create(char* buffer, size_t size);
void fence_tmp_remove(const char* path);
int fence_tmp_available();
const char* fence_tmp_dir();
// The rule of the temp directory: TMPDIR when it begins with "/", else /tmp.
std::string fence_tmp_dir_for(const char* tmpdir);
// The session key: 16 lower-case hex digits, or "x".
const char* fence_tmp_session_key();
