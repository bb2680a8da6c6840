#include "manager/app/entry.h"
namespace ostrevan { int entry(int, char**) { return 0; } }
