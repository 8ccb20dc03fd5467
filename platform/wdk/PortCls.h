#pragma once
#error "the Windows build of the platform headers is not written yet"
