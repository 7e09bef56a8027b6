#include "writers/libraries.h"

#include <dlfcn.h>

#include <mutex>

// The build takes the names from the libraries it found, so that the ones
// loaded here are those whose headers the tables were compiled against.
#if !defined(RAVELCAM_TIFF_SONAME)
#error "RAVELCAM_TIFF_SONAME names the shared library to load"
#endif

namespace {

// Opens a library and resolves its functions one by one; the first that
// fails stops the rest and gives the reason.
class SharedLibrary {
public:
    // RTLD_NOW makes a symbol that the library itself lacks fail here, not in the middle of a
    // write, and RTLD_LOCAL keeps its symbols out of later lookups by other libraries.
    SharedLibrary(const char *soname, const char *kind) : soname(soname), kind(kind)
    {
        handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            fail();
    }

    template <typename Function>
    void resolve(Function *function, const char *name)
    {
        // This keeps the first reason from being overwritten, and keeps dlsym from being called
        // with the null handle of a failed dlopen.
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
        // After a failed lookup the library is closed again, so pointers already resolved into the
        // table must not be used. Loaded::get sees to that by returning null.
        if (!failure.isEmpty() && handle)
            dlclose(handle);
        return failure;
    }

private:
    // dlerror() gives the latest failure and clears it, so this must run straight after the dlopen
    // or dlsym call that failed.
    void fail()
    {
        failure = QStringLiteral("the %1 library %2 cannot be loaded: %3")
                      .arg(QLatin1String(kind), QLatin1String(soname), QString::fromLocal8Bit(dlerror()));
    }

    // Only the pointers are kept, so both strings must outlive the object; string literals do.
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
    Status get(const QString &output, const Table **table, Resolve resolveAll)
    {
        std::call_once(once, [&] { failure = resolveAll(functions); });
        if (!failure.isEmpty())
            return Status::cannot("write", output, failure);
        *table = &functions;
        return {};
    }
};

}  // namespace

Status fitsLibrary(const QString &, const FitsLibrary **table)
{
    static const FitsLibrary functions = [] {
        FitsLibrary f;
        f.createMemfile = &::ffimem;
        f.createImage = &::ffcrimll;
        f.updateKey = &::ffuky;
        f.updateKeyString = &::ffukys;
        f.updateKeyFloat = &::ffukye;
        f.updateKeyDouble = &::ffukyd;
        f.createTable = &::ffcrtb;
        f.headerSpace = &::ffghsp;
        f.readRecord = &::ffgrec;
        f.errorText = &::ffgerr;
        f.closeFile = &::ffclos;
        f.clearMessages = &::ffcmsg;
        return f;
    }();
    *table = &functions;
    return {};
}

Status tiffLibrary(const QString &output, const TiffLibrary **table)
{
    static Loaded<TiffLibrary> loaded;
    return loaded.get(output, table, [](TiffLibrary &f) {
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

Status hdf5Library(const QString &, const Hdf5Library **table)
{
    // Set up on first use, by whichever thread asks first.
    static const Hdf5Library functions = [] {
        Hdf5Library f;
        f.open = &::H5open;
        f.setErrorPrinting = &::H5Eset_auto2;
        f.walkErrors = &::H5Ewalk2;
        f.clearErrors = &::H5Eclear2;
        f.registerDriver = &::H5FDregister;
        f.createList = &::H5Pcreate;
        f.closeList = &::H5Pclose;
        f.setDriver = &::H5Pset_driver;
        f.driverInfo = &::H5Pget_driver_info;
        f.setAlignment = &::H5Pset_alignment;
        f.setGroupNodeSize = &::H5Pset_sym_k;
        f.setChunk = &::H5Pset_chunk;
        f.setShuffle = &::H5Pset_shuffle;
        f.setDeflate = &::H5Pset_deflate;
        f.setFillTime = &::H5Pset_fill_time;
        f.setAllocTime = &::H5Pset_alloc_time;
        f.setTrackTimes = &::H5Pset_obj_track_times;
        f.setBuffer = &::H5Pset_buffer;
        f.createFile = &::H5Fcreate;
        f.closeFile = &::H5Fclose;
        f.createGroup = &::H5Gcreate2;
        f.closeGroup = &::H5Gclose;
        f.createScalarSpace = &::H5Screate;
        f.createSpace = &::H5Screate_simple;
        f.selectHyperslab = &::H5Sselect_hyperslab;
        f.closeSpace = &::H5Sclose;
        f.createDataset = &::H5Dcreate2;
        f.write = &::H5Dwrite;
        f.writeChunk = &::H5Dwrite_chunk;
        f.closeDataset = &::H5Dclose;
        f.createAttribute = &::H5Acreate2;
        f.writeAttribute = &::H5Awrite;
        f.closeAttribute = &::H5Aclose;
        f.copyType = &::H5Tcopy;
        f.setTypeSize = &::H5Tset_size;
        f.setCharacterSet = &::H5Tset_cset;
        f.closeType = &::H5Tclose;
        f.setScale = &::H5DSset_scale;
        f.attachScale = &::H5DSattach_scale;
        // Every file is closed by the conversion that made it, so the
        // library's own clean-up at exit would only give its memory back,
        // an eighth of the work a small h5 conversion adds to a process.
        // It is left out when nothing else set the library up before.
        H5dont_atexit();
        // The global variables hold their ids once the library is set up.
        H5open();
        f.ids = {H5T_STD_U8LE_g,
                 H5T_STD_I16LE_g,
                 H5T_STD_U16LE_g,
                 H5T_STD_I32LE_g,
                 H5T_STD_U32LE_g,
                 H5T_STD_I64LE_g,
                 H5T_IEEE_F32LE_g,
                 H5T_IEEE_F64LE_g,
                 H5T_C_S1_g,
                 H5P_CLS_FILE_ACCESS_ID_g,
                 H5P_CLS_FILE_CREATE_ID_g,
                 H5P_CLS_DATASET_CREATE_ID_g,
                 H5P_CLS_GROUP_CREATE_ID_g,
                 H5P_CLS_DATASET_XFER_ID_g};
        return f;
    }();
    *table = &functions;
    return {};
}
