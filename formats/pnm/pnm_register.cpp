// How the PNM and WBMP codecs plug into the format registry: readers, writers and PNM's
// content test (bounded, since it runs on every file detection does not know). WBMP has no
// signature to test; it is chosen by its extension. Each file holds one image.
#include "formats/pnm/pnmfilt.h"
#include "io/file_types.h"
#include "io/registry.h"

namespace quarvel {

void QVRegisterPNM() {
  TQVCodecRegistration pnm;
  pnm.Reader = PXMReadStream;
  pnm.Writer = PXMWriteStream;
  pnm.ContentTest = TryPXM;
  QVRegisterCodec(ioPXM, pnm);

  TQVCodecRegistration wbmp;
  wbmp.Reader = WBMPReadStream;
  wbmp.Writer = WBMPWriteStream;
  QVRegisterCodec(ioWBMP, wbmp);
}

}  // namespace quarvel
