// The engine's home directory and the files under it.
#pragma once

#include <string>
#include <string_view>

namespace veyra::constant {

// Chooses the home directory from the environment (see path.cpp); called once at start-up.
void InitPath();
std::string HomeDir();
void SetHomeDir(std::string dir);
// The default configuration file's bare name, "config.yaml".
std::string ConfigFile();
// Absolute paths unchanged; anything else joined (and cleaned) under the home directory.
std::string Resolve(std::string_view path);
// Inside the home directory: the relative path from it holds no ".." anywhere.
bool IsSafePath(std::string_view path);
// home/dir/<md5 hex of data>
std::string GetPathByHash(std::string_view dir, std::string_view data);
std::string GetAssetLocation(std::string_view file);
std::string Cache();
// Geo files, found in the home directory whatever the letter case of their names.
std::string MMDB();
std::string ASN();
std::string GeoIP();
std::string GeoSite();
// The remembered names the lookups above found.
std::string MMDBFileName();
std::string GeoIPFileName();
std::string GeoSiteFileName();
std::string ASNFileName();
// Resets the remembered names (tests).
void ResetGeoFileNames();

// Path helpers with Go's path/filepath meaning.
std::string CleanPath(std::string_view p);
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace veyra::constant
