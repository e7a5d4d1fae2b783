// Where `zorvcat listen --output-dir` puts each peer's stream. The names are
// made here from what the listener knows (the order of acceptance and the
// peer's address as the socket saw it), never from anything a peer sends,
// and a file holds its final name only once its stream was received whole:
// until then it is NAME.partial, so no one takes half a file for a whole one.
#pragma once

#include <cstddef>
#include <string>

// The peer's address text with A-F in lower case and every other character
// outside [0-9a-f.:_-] (brackets, a path separator) turned into '_', at
// most 64 characters; "unknown" when empty.
std::string SanitisePeerAddress(const std::string &address);

// The directory the streams go to, opened once so that later names are
// resolved inside it whatever happens to the path.
class PeerFileDirectory {
  public:
    // Opens path (a directory). ok() tells whether it worked; errno is kept.
    explicit PeerFileDirectory(const std::string &path);
    ~PeerFileDirectory();
    PeerFileDirectory(const PeerFileDirectory &) = delete;
    PeerFileDirectory &operator=(const PeerFileDirectory &) = delete;
    bool ok() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }

    // One peer's file: creates "NNNN-ADDRESS.partial" (mode 0644, never over
    // an existing file), counting NNNN up from number until neither that
    // name nor its final form exists. Returns the descriptor (name set to
    // the final name, without ".partial") or -1 with errno set.
    int CreatePartial(unsigned number, const std::string &peerAddress, std::string *name);
    // Gives a complete stream its final name (never over an existing file)
    // and removes the partial one. False, errno set, when it could not.
    bool Complete(const std::string &name);

  private:
    std::string path_;
    int fd_ = -1;
};

// "NAME.partial".
std::string PartialName(const std::string &name);
