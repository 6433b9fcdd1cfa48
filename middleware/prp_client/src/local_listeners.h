// The listening sockets of this machine's abstract local namespace that can
// be reached, found by name prefix: how local discovery learns which devices
// and services a local process serves.
#pragma once

#include <cstddef>

#include "prp.h"

// An abstract name of at most 107 bytes and its zero.
constexpr size_t LOCAL_LISTENER_NAME_SIZE = 108;

// The names found by one reading, each once and in ascending byte order, in
// blocks of the allocator's. Zero it but for the allocator before reading.
struct local_listeners_t {
    prp_accumulator_alloc_t allocator;
    char (*names)[LOCAL_LISTENER_NAME_SIZE];
    size_t count;
    size_t capacity;
};

// Fills list with the name of every listening socket of the abstract
// namespace whose owner is this process's effective user or root, whose
// name begins with one of the prefixes and holds no control character and
// no zero byte. Any other owner's socket is left out: the connection refuses
// it, and abstract names carry no permissions, so a listing of it would let
// another user pose as a device or hide one behind a twin. The owner rule
// is the connection's (transport_local_owner_trusted, this process's user
// read once per reading): where this user namespace does not map every uid,
// a socket shown as the overflow uid is left out whoever's it is, this
// user's own too, and that is noted to be told once
// (transport_unmapped_refusal_to_tell).
// Names and owners come byte for byte from the kernel's socket diagnostics.
// A dump is not a snapshot (sock_diag.h): one that came in more than one
// datagram is read again until two readings find the same names, at most
// four readings in all, and the list holds every name that any of them
// found. False when a dump is refused, breaks off or fails, tells no owners
// (kernels before 5.3), or a name finds no room: the list then holds what
// was found by then, which may be incomplete. The text table /proc/net/unix
// is not read instead: it tells no owner, and any local process can forge
// lines in it with a name that holds a line break.
bool local_listeners_read(local_listeners_t* list, const char* const* prefixes, size_t prefix_count);
// Whether the list holds the name (prefix included).
bool local_listeners_has(const local_listeners_t* list, const char* name);

// Called with a URL, valid during the call only.
using local_listener_found_t = void (*)(const char* url, void* user);
// Hands found, in the list's order, the URL of every name that begins with
// prefix: scheme and the rest of the name (at most 107 bytes: a scheme of up
// to 148 characters keeps every URL within 255).
void local_listeners_each(const local_listeners_t* list, const char* prefix, const char* scheme,
                          local_listener_found_t found, void* user);
// Gives the list's blocks back; it is empty afterwards.
void local_listeners_release(local_listeners_t* list);

// True once in the life of the process, at the first call after a reading
// returned false: the caller then logs LOCAL_LISTENERS_REFUSED_TEXT at
// warning level, so that a user learns why discovery lists fewer local
// devices than there are without a line every enumeration.
bool local_listeners_refusal_to_tell();
constexpr const char LOCAL_LISTENERS_REFUSED_TEXT[] =
    "The kernel's socket diagnostics, which tell who listens on a local socket, were refused or could not be read "
    "whole; the list of local devices and services may be incomplete";
