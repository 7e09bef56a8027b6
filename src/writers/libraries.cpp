#include "writers/libraries.h"

#include <dlfcn.h>

#include <iterator>
#include <mutex>
#include <utility>

// The build takes the names from the libraries it found, so that the ones
// loaded here are those whose headers the tables were compiled against.
#if !defined(RAVELCAM_CFITSIO_SONAME) || !defined(RAVELCAM_TIFF_SONAME) || !defined(RAVELCAM_HDF5_SONAME)
#error "RAVELCAM_CFITSIO_SONAME, RAVELCAM_TIFF_SONAME and RAVELCAM_HDF5_SONAME name the shared libraries to load"
#endif

namespace {

// Opens a library and resolves its functions one by one; the first that
// fails stops the rest and gives the reason.
class SharedLibrary {
public:
    // Binding lazily leaves the symbols that the library and those it
    // needs never call unresolved: libhdf5 brings libcurl, libssl and
    // Kerberos along, and binding them all costs a third of its loading.
    SharedLibrary(const char *soname, const char *kind, int binding = RTLD_NOW) : soname(soname), kind(kind)
    {
        handle = dlopen(soname, binding | RTLD_LOCAL);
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

    // A global variable of the library, read once it is set up.
    void resolveVariable(const hid_t **variable, const char *name)
    {
        if (!failure.isEmpty())
            return;
        *variable = static_cast<const hid_t *>(dlsym(handle, name));
        if (!*variable)
            fail();
    }

    bool failed() const { return !failure.isEmpty(); }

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

const Hdf5Library *hdf5Library(QString *error)
{
    static Loaded<Hdf5Library> loaded;
    return loaded.get(error, [](Hdf5Library &f) {
        SharedLibrary library(RAVELCAM_HDF5_SONAME, "HDF5", RTLD_LAZY);
        library.resolve(&f.open, "H5open");
        library.resolve(&f.setErrorPrinting, "H5Eset_auto2");
        library.resolve(&f.walkErrors, "H5Ewalk2");
        library.resolve(&f.clearErrors, "H5Eclear2");
        library.resolve(&f.registerDriver, "H5FDregister");
        library.resolve(&f.createList, "H5Pcreate");
        library.resolve(&f.closeList, "H5Pclose");
        library.resolve(&f.setDriver, "H5Pset_driver");
        library.resolve(&f.driverInfo, "H5Pget_driver_info");
        library.resolve(&f.setAlignment, "H5Pset_alignment");
        library.resolve(&f.setChunk, "H5Pset_chunk");
        library.resolve(&f.setShuffle, "H5Pset_shuffle");
        library.resolve(&f.setDeflate, "H5Pset_deflate");
        library.resolve(&f.setFillTime, "H5Pset_fill_time");
        library.resolve(&f.setAllocTime, "H5Pset_alloc_time");
        library.resolve(&f.setTrackTimes, "H5Pset_obj_track_times");
        library.resolve(&f.createFile, "H5Fcreate");
        library.resolve(&f.closeFile, "H5Fclose");
        library.resolve(&f.createGroup, "H5Gcreate2");
        library.resolve(&f.closeGroup, "H5Gclose");
        library.resolve(&f.createScalarSpace, "H5Screate");
        library.resolve(&f.createSpace, "H5Screate_simple");
        library.resolve(&f.selectHyperslab, "H5Sselect_hyperslab");
        library.resolve(&f.closeSpace, "H5Sclose");
        library.resolve(&f.createDataset, "H5Dcreate2");
        library.resolve(&f.write, "H5Dwrite");
        library.resolve(&f.writeChunk, "H5Dwrite_chunk");
        library.resolve(&f.closeDataset, "H5Dclose");
        library.resolve(&f.createAttribute, "H5Acreate2");
        library.resolve(&f.writeAttribute, "H5Awrite");
        library.resolve(&f.closeAttribute, "H5Aclose");
        library.resolve(&f.copyType, "H5Tcopy");
        library.resolve(&f.setTypeSize, "H5Tset_size");
        library.resolve(&f.setCharacterSet, "H5Tset_cset");
        library.resolve(&f.closeType, "H5Tclose");
        const std::pair<hid_t *, const char *> variables[] = {
            {&f.ids.u8, "H5T_STD_U8LE_g"},
            {&f.ids.i16, "H5T_STD_I16LE_g"},
            {&f.ids.u16, "H5T_STD_U16LE_g"},
            {&f.ids.i32, "H5T_STD_I32LE_g"},
            {&f.ids.u32, "H5T_STD_U32LE_g"},
            {&f.ids.i64, "H5T_STD_I64LE_g"},
            {&f.ids.f32, "H5T_IEEE_F32LE_g"},
            {&f.ids.f64, "H5T_IEEE_F64LE_g"},
            {&f.ids.cString, "H5T_C_S1_g"},
            {&f.ids.fileAccess, "H5P_CLS_FILE_ACCESS_ID_g"},
            {&f.ids.datasetCreate, "H5P_CLS_DATASET_CREATE_ID_g"},
            {&f.ids.groupCreate, "H5P_CLS_GROUP_CREATE_ID_g"},
        };
        const hid_t *found[std::size(variables)] = {};
        for (std::size_t i = 0; i < std::size(variables); ++i)
            library.resolveVariable(&found[i], variables[i].second);
        // The variables hold their ids once the library is set up; a
        // library that cannot set itself up fails every call after.
        if (!library.failed()) {
            f.open();
            for (std::size_t i = 0; i < std::size(variables); ++i)
                *variables[i].first = *found[i];
        }
        return library.finish();
    });
}
