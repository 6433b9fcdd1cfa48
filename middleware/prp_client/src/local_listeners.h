// The listening sockets of this machine's abstract local namespace, found by
// name prefix: how local discovery learns which devices and services a local
// process serves.
#pragma once

#include <cstdio>

// Called with a URL, valid during the call only.
using local_listener_found_t = void (*)(const char* url, void* user);

// Reports every listening socket of the abstract namespace whose name begins
// with prefix and whose rest holds no control character and no zero byte, as
// the URL made of scheme and that rest (at most 107 bytes: a scheme of up to
// 148 characters keeps every URL within 255).
// The kernel's socket diagnostics give each name byte for byte; where they
// are refused, the socket table /proc/net/unix is read instead, line by
// line, a line counting only when it parses whole. A name may hold a line
// break there, so that table is no more than a fallback.
void local_listeners_scan(const char* prefix, const char* scheme, local_listener_found_t found, void* user);

// The fallback on an open table of the /proc/net/unix form.
void local_listeners_scan_table(std::FILE* table, const char* prefix, const char* scheme, local_listener_found_t found,
                                void* user);
