// GUIDs as the registry writes them, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
// so a test can hold an expected identifier as the text that documents it.
#pragma once

#include "platform/Kernel.h"

#include <string>

namespace txq7test {

std::string guidText(const GUID& guid);

// The text of *pGuid, or "none" for a null pointer.
std::string guidText(const GUID* pGuid);

} // namespace txq7test
