// The files of the protected views a State lists (ProtectedView), found
// inside one profile.
//
// A view is listed by the full path it was written at. The profile may since
// have been copied or moved, and a listed text may have been made by hand,
// so a listed path is never used as it stands: each view is looked for at
// its place under the open profile's view directory, and nothing outside
// that directory is ever read, deleted or followed into. Every operation
// takes that view directory (the profile's "tmp"/"view") and goes down to
// the view from its parent ("tmp") without following a symbolic link: a
// link on the way means the view is not in this profile.
#pragma once

#include <filesystem>
#include <optional>

#include "ovra/client/state.h"

namespace ovra_client {

// The place of a listed view under the view directory `view_dir`: the part
// of its path after the last directory (before the file name) that has
// view_dir's own name, for example "{view id}/{file name}" for a path
// ".../tmp/view/{view id}/{file name}". Null when the path has no such
// directory, or when that part holds anything but plain names (an empty
// name, ".", ".."), so that a place never leaves the view directory.
std::optional<std::filesystem::path> view_place(const std::filesystem::path& view_dir, const ProtectedView& v);

// Whether the listed view's file is gone from this profile: it has no place
// (view_place), or nothing is at its place, or a directory on the way is
// missing, is no directory or is a symbolic link. Any other failure to look
// (no permission) counts as still there.
bool view_file_gone(const std::filesystem::path& view_dir, const ProtectedView& v);

// Deletes the file at the listed view's place (a link there is deleted, not
// what it names; an empty directory there too). True when the view is gone
// from this profile afterwards (view_file_gone, or deleted now); false when
// its file stays (no permission, a directory with something in it).
bool remove_view_file(const std::filesystem::path& view_dir, const ProtectedView& v);

// Removes view_dir with everything in it, unless its parent is not a real
// directory (a symbolic link, missing); view_dir itself, when a link, goes
// as a link. Failures are ignored.
void remove_view_dir(const std::filesystem::path& view_dir);

}  // namespace ovra_client
