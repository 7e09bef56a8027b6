#include "writers/libraries.h"

#include <dlfcn.h>

#include <mutex>

// The build takes the names from the libraries it found, so that the ones
// loaded here are those whose headers the tables were compiled against.
#if !defined(RAVELCAM_CFITSIO_SONAME) || !defined(RAVELCAM_TIFF_SONAME)
#error "RAVELCAM_CFITSIO_SONAME and RAVELCAM_TIFF_SONAME name the shared libraries to load"
#endif

namespace {

// Opens a library and resolves its functions one by one; the first that
// fails stops the rest and gives the reason.
class SharedLibrary {
public:
    SharedLibrary(const char *soname, const char *kind) : soname(soname), kind(kind)
    {
        handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            fail();
    }

    template <typename Function>
    void resolve(Function *function, const char *name)
    {
        if (!failure.isEmpty())
            return;
        *function = reinterpret_cast<Function>(dlsym(handle, name));
        if (!*function)
            fail();
    }

    // Empty when every function was found; the library then stays open,
    // as the table points into it.
    QString finish()
    {
        if (!failure.isEmpty() && handle)
            dlclose(handle);
        return failure;
    }

private:
    void fail()
    {
        failure = QStringLiteral("the %1 library %2 cannot be loaded: %3")
                      .arg(QLatin1String(kind), QLatin1String(soname), QString::fromLocal8Bit(dlerror()));
    }

    const char *soname;
    const char *kind;
    void *handle = nullptr;
    QString failure;
};

template <typename Table>
struct Loaded {
    std::once_flag once;
    Table functions{};
    QString failure;

    template <typename Resolve>
    const Table *get(QString *error, Resolve resolveAll)
    {
        std::call_once(once, [&] { failure = resolveAll(functions); });
        if (!failure.isEmpty()) {
            *error = failure;
            return nullptr;
        }
        return &functions;
    }
};

}  // namespace

const FitsLibrary *fitsLibrary(QString *error)
{
    static Loaded<FitsLibrary> loaded;
    return loaded.get(error, [](FitsLibrary &f) {
        SharedLibrary library(RAVELCAM_CFITSIO_SONAME, "FITS");
        library.resolve(&f.createMemfile, "ffimem");
        library.resolve(&f.createImage, "ffcrimll");
        library.resolve(&f.updateKey, "ffuky");
        library.resolve(&f.updateKeyString, "ffukys");
        library.resolve(&f.updateKeyFloat, "ffukye");
        library.resolve(&f.headerSpace, "ffghsp");
        library.resolve(&f.readRecord, "ffgrec");
        library.resolve(&f.errorText, "ffgerr");
        library.resolve(&f.closeFile, "ffclos");
        library.resolve(&f.clearMessages, "ffcmsg");
        return library.finish();
    });
}

const TiffLibrary *tiffLibrary(QString *error)
{
    static Loaded<TiffLibrary> loaded;
    return loaded.get(error, [](TiffLibrary &f) {
        SharedLibrary library(RAVELCAM_TIFF_SONAME, "TIFF");
        library.resolve(&f.optionsAlloc, "TIFFOpenOptionsAlloc");
        library.resolve(&f.optionsFree, "TIFFOpenOptionsFree");
        library.resolve(&f.optionsSetErrorHandler, "TIFFOpenOptionsSetErrorHandlerExtR");
        library.resolve(&f.optionsSetWarningHandler, "TIFFOpenOptionsSetWarningHandlerExtR");
        library.resolve(&f.clientOpen, "TIFFClientOpenExt");
        library.resolve(&f.close, "TIFFClose");
        library.resolve(&f.setField, "TIFFSetField");
        library.resolve(&f.writeRawStrip, "TIFFWriteRawStrip");
        library.resolve(&f.writeDirectory, "TIFFWriteDirectory");
        return library.finish();
    });
}
