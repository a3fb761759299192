// HEAD and POST "/share/requestFile": a peer asks for one of this host's shared files.
#include "lanHttp/server.h"

namespace lanHttp {

void LanHttp::InstallFileRoutes(httplib::Server&) {}

}  // namespace lanHttp
