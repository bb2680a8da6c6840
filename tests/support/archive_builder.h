#pragma once

// Archives made in memory for the tests, hostile members included (names
// are written exactly as given: absolute, with "..", links anywhere).

#include <string>
#include <vector>

namespace ostrevan::test {

struct ArchiveMember {
    enum Kind { File, Dir, Symlink, Hardlink };
    std::string name;
    std::string content;  // a file's bytes
    Kind kind = File;
    std::string link;  // the target of a link
    int mode = 0644;
};

std::string make_zip(const std::vector<ArchiveMember>& members);
std::string make_tar_gz(const std::vector<ArchiveMember>& members);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(const std::string& bytes);

}  // namespace ostrevan::test
