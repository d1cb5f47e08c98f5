// A TeX log's text read as the job reads a pass's log: written to a file and read from it
// line by line in pieces, for tests that give the log as text.
#pragma once

#include <ostream>
#include <string>

#include "logfacts.h"
#include "pkg_detect.h"

namespace vornd::auth {
// What a failed comparison shows of the facts.
void PrintTo(const LogFacts& f, std::ostream* os);
}  // namespace vornd::auth

namespace logtext {

// The facts the job keeps of a log of this text.
vornd::auth::LogFacts facts_of(const std::string& text);
// What the install rounds read from it (every list, the log rules' too).
vornd::pkg_detect::LogEvidence evidence_of(const std::string& text);

}  // namespace logtext
