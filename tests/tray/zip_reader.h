// Reads a zip archive back with minizip's reader, for the tests of the support bundle.
#pragma once

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <map>
#include <string>

namespace kelvo::testing {

// name -> content of every entry, read back with minizip's reader.
inline std::map<std::string, std::string> readZip(const std::string& path) {
  std::map<std::string, std::string> out;
  unzFile zip = unzOpen64(path.c_str());
  EXPECT_NE(zip, nullptr) << path;
  if (!zip) return out;
  for (int more = unzGoToFirstFile(zip); more == UNZ_OK; more = unzGoToNextFile(zip)) {
    char name[256] = {};
    unz_file_info64 info{};
    EXPECT_EQ(unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
    EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK) << name;
    std::string content;
    char buf[65536];
    for (int n; (n = unzReadCurrentFile(zip, buf, sizeof buf)) > 0;) content.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << name << ": CRC";  // the checksum is checked here
    EXPECT_EQ(content.size(), info.uncompressed_size) << name;
    out[name] = content;
  }
  unzClose(zip);
  return out;
}

}  // namespace kelvo::testing
