// Until reflection is built, no reflector is made and nothing is queued.
#include "dbserver/reflection/as_command_reflectors.h"

std::shared_ptr<ASCommandReflector> ASCommandReflectors::moGetReflector(const CString&, LONG) {
    return nullptr;
}
