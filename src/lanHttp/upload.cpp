// POST "/upload": a phone or another PC sends a file into this host's share folder.
#include "lanHttp/server.h"

namespace lanHttp {

void LanHttp::InstallUploadRoute(httplib::Server&) {}

}  // namespace lanHttp
