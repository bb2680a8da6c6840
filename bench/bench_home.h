#pragma once

// A benchmark's own temporary HOME, with the program's context installed
// for it, so a run never touches the real one.

#include "manager/app/app_context.h"

#include <QString>
#include <QTemporaryDir>

class BenchHome {
public:
    BenchHome() {
        qputenv("HOME", dir_.path().toUtf8());
        ostrevan::AppContext context = ostrevan::AppContext::for_home(dir_.path());
        context.own_files_dir = dir_.path() + QStringLiteral("/app/manager");
        ostrevan::AppContext::install(context);
    }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};
