// Library files (originals, subtitle files) by path, with byte ranges.
#pragma once

#include "options.h"

#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace media {

// url_path is "/<rel>" as the file port names it; anything that leads out
// of the library folders is refused with 403, a missing file is 404.
void serve_library_file(const std::vector<Library>& libs, const std::string& url_path,
                        const httplib::Request& req, httplib::Response& res);

}  // namespace media
