/*
 * Loads CFITSIO at run time and hands out a table of its functions. fitsLibrary() runs load() once
 * and keeps the outcome in a static, so a failure is kept too: later calls return null with the
 * same text and do not try again.
 */
#include "writers/fitslibrary.h"

#include <dlfcn.h>

#include <mutex>

// The build takes the name from the library it found, so that the one
// loaded here is the one whose header fitslibrary.h was compiled against.
#ifndef RAVELCAM_CFITSIO_SONAME
#error "RAVELCAM_CFITSIO_SONAME names the CFITSIO shared library to load"
#endif

namespace {

struct Loaded {
    FitsLibrary functions{};
    bool ok = false;
    QString error;
};

template <typename Function>
bool resolve(void *handle, const char *name, Function *function)
{
    *function = reinterpret_cast<Function>(dlsym(handle, name));
    return *function != nullptr;
}

QString loadError()
{
    return QStringLiteral("the FITS library %1 cannot be loaded: %2")
        .arg(QLatin1String(RAVELCAM_CFITSIO_SONAME), QString::fromLocal8Bit(dlerror()));
}

Loaded load()
{
    Loaded loaded;
    // RTLD_NOW makes an unresolved function fail here, not at its first call in the middle of a
    // header.
    void *const handle = dlopen(RAVELCAM_CFITSIO_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        loaded.error = loadError();
        return loaded;
    }
    FitsLibrary &f = loaded.functions;
    // The chain stops at the first missing symbol, so dlerror() tells of that one.
    loaded.ok = resolve(handle, "ffimem", &f.createMemfile) && resolve(handle, "ffcrimll", &f.createImage)
                && resolve(handle, "ffuky", &f.updateKey) && resolve(handle, "ffukys", &f.updateKeyString)
                && resolve(handle, "ffukye", &f.updateKeyFloat) && resolve(handle, "ffghsp", &f.headerSpace)
                && resolve(handle, "ffgrec", &f.readRecord) && resolve(handle, "ffgerr", &f.errorText)
                && resolve(handle, "ffclos", &f.closeFile) && resolve(handle, "ffcmsg", &f.clearMessages);
    if (!loaded.ok) {
        // The text is taken before dlclose(), which could replace what dlerror() reports. Pointers
        // already resolved are invalid once the library is unloaded; ok stays false, so
        // fitsLibrary() does not hand them out.
        loaded.error = loadError();
        dlclose(handle);
    }
    return loaded;
}

}  // namespace

const FitsLibrary *fitsLibrary(QString *error)
{
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = load(); });
    if (!loaded.ok) {
        *error = loaded.error;
        return nullptr;
    }
    return &loaded.functions;
}
