// Whether new settings protect the user's files less than those in use: a
// reload the app asks for onto weaker settings needs the person at the
// screen, since anything running as the user can write config.toml and make
// the app reload. A pure comparison of two configurations as written.
#pragma once

#include <string>
#include <vector>

#include "core/policy.h"

namespace quellmark {

// What `next` loosens compared with `now`, in plain words for the person
// ("observe mode", "a higher limit of deletions", ...), in the order of the
// configuration file, each said once. Empty when `next` protects at least as
// much in every respect: more folders, lower limits and the same lists are
// fine. A change whose effect cannot be told (other agents or boundaries
// split or join who counts as one program) counts as loosening.
std::vector<std::string> loosened(const Policy& now, const Policy& next);

}  // namespace quellmark
