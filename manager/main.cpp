#include "manager/app/entry.h"
#include "manager/shell/ui/run_manager.h"

int main(int argc, char** argv) {
    if (const int status = ostrevan::prepare_start(); status != 0) return status;
    return ostrevan::run_manager(argc, argv);
}
