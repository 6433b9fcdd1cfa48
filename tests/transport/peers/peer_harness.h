// Runs a peer as a child process for GoogleTest tests, the scripted handshake
// peer (handshake_peer.py) or any other executable, feeds it command lines on
// its standard input and collects the event lines it prints, so a test can
// check the bytes a transport end sent or answered without using the
// transport code itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

struct peer_process {
    pid_t pid = -1;
    int out_fd = -1;                 // read end of the child's stdout
    int in_fd = -1;                  // write end of the child's stdin
    int exit_status = -1;            // waitpid status, once reaped
    std::string partial;             // bytes after the last newline read
    std::vector<std::string> lines;  // every complete line read so far
    std::size_t next = 0;            // first line peer_wait_line has not passed

    peer_process() = default;
    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;
    // Kills and reaps a child still running, so a failing test leaves none.
    ~peer_process();
};

// The script's path, as the build placed it.
const char* peer_script_path();

// Starts /usr/bin/python3 handshake_peer.py args...; e.g. {"server", "--url",
// "prp-embedded://x", "--mode", "20001", "--script", "good"}. False when the
// child could not be started, or when peer is already running one.
bool peer_start(peer_process* peer, const std::vector<std::string>& args);

// Waits at most timeout_ms for the next line that starts with prefix, passing
// over (but keeping) lines before it. False on time-out or when the child's
// output ended first. A timeout_ms of 0 only looks at what has arrived.
bool peer_wait_line(peer_process* peer, const std::string& prefix, std::string* line,
                    int timeout_ms);

// Starts program args... with a socket as its standard input (written by
// peer_send_line); false as for peer_start, or when it cannot be executed.
// Either kind of child dies with the thread that started it (test_child.h).
bool peer_start_program(peer_process* peer, const std::string& program,
                        const std::vector<std::string>& args);

// Writes one line (a newline is added) to the child's standard input. False
// when the child's input is closed.
bool peer_send_line(peer_process* peer, const std::string& line);

// Takes in whatever the child has printed, waiting at most timeout_ms for
// the first bytes. False once its output has ended.
bool peer_read(peer_process* peer, int timeout_ms);

// peer_wait_line for "READY": the server side is listening.
bool peer_wait_ready(peer_process* peer, int timeout_ms);

// Closes the child's standard input, waits at most timeout_ms for it to end
// by itself, then kills it, reaps it and returns every line it printed.
std::vector<std::string> peer_finish(peer_process* peer, int timeout_ms);

// The lines that start with prefix, in order; e.g. every "RECV " line.
std::vector<std::string> peer_lines_with(const std::vector<std::string>& lines,
                                         const std::string& prefix);
