// SPDX-License-Identifier: MIT
//
// What makes a file that file beside its data, mode and owner, on POSIX
// systems: its access control list, its extended attributes, and its inode
// flags and project (on macOS, its file flags).  meta_linux.cpp carries
// them over with Linux's own calls, meta_macos.cpp with fcopyfile(3) and
// chflags(2); meta_none.cpp, for the portable build, carries over nothing
// and refuses a file that has any attributes.
#ifndef QUADFLIP_META_H
#define QUADFLIP_META_H

#include <string>

// Gives the file at to the ACL and the extended attributes of the file at
// from, replacing whatever ACL it got from its folder's default.  Returns
// false, with errno set, if any of them cannot be carried over.
bool meta_copy(int from, int to);

// Everything that meta_copy carries over from the file at fd, as one
// string, in *all, for a later look to compare: the name and value of
// each attribute, in the order the file lists them.  Empty where the
// system's attributes are not looked at (macOS).  False with errno set
// where they cannot be read.
bool meta_snapshot(int fd, std::string *all);

// Gives the empty file at to what must be set before any data, as the
// file at from has it: the no-copy-on-write flag, DAX, the extent size
// hint, and the project.  Returns false, with errno set, if it cannot.
bool meta_prepare(int from, int to);

// Gives the file at to the inode flags of the file at from that a user
// may set, once its data is written.  Returns false, with errno set, if
// any of them cannot be set.
bool meta_flags(int from, int to);

#endif
