"""Image files made byte by byte to attack the decoders: truncated files,
decompression bombs (tiny files declaring huge images), a JPEG with thousands
of scans, and a path that flips between a file and a FIFO."""
import io
import os
import struct
import subprocess
import time
import zlib

from image_io.tests import png_files


def dicom_8bit(rows, cols, pixel_bytes, frames=None, photometric="MONOCHROME2"):
    """A MONOCHROME2 8-bit DICOM file (explicit VR little endian) whose pixel
    data holds `pixel_bytes`, made with pydicom."""
    import pydicom
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.preamble = b"\0" * 128
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "OT"
    ds.Rows, ds.Columns = rows, cols
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = photometric
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
    if frames is not None:
        ds.NumberOfFrames = frames
    ds.PixelData = bytes(pixel_bytes) + (b"\0" if len(pixel_bytes) % 2 else b"")
    ds.is_little_endian, ds.is_implicit_VR = True, False
    out = io.BytesIO()
    try:
        pydicom.dcmwrite(out, ds, enforce_file_format=True)
    except TypeError:  # pydicom 2
        pydicom.dcmwrite(out, ds, write_like_original=False)
    return out.getvalue()


def dicom_meta_with_invalid_vr():
    """A DICOM file whose first meta element has a VR DICOM does not define: GDCM
    then reads the meta group as implicit VR and fails an assertion."""
    data = bytearray(dicom_8bit(3, 4, bytes(12)))
    data[136:138] = b"%L"
    return bytes(data)


def webp_header_before_dicom():
    """A WebP header that libwebp refuses (VP8L version 7) on a DICOM file whose
    meta group GDCM takes for implicit VR: OpenCV, its WebP check failed, tries
    the next decoders and hands the bytes to GDCM, which fails an assertion."""
    data = bytearray(dicom_meta_with_invalid_vr())
    header = b"RIFF" + struct.pack("<I", len(data) - 8) + b"WEBPVP8L" + struct.pack("<I", len(data) - 20)
    header += b"\x2f" + struct.pack("<I", (7 << 29) | (3 << 14) | 3)
    data[:len(header)] = header
    return bytes(data)


def dicom_with_trailing_element_claiming(length):
    """A small DICOM file followed by an element that claims `length` bytes it
    does not have: GDCM allocates (and zeroes) a buffer of the claimed length."""
    return dicom_8bit(3, 4, bytes(12)) + b"\xfc\xff\xfc\xffOB\x00\x00" + struct.pack("<I", length)


def dicom_with_partial_trailing_element():
    """A small DICOM file followed by four bytes, the start of an element header:
    GDCM fails an assertion reading it."""
    return dicom_8bit(3, 4, bytes(12)) + b"\x08\x09\x0a\x0b"


def dicom_columns_with_vr(vr):
    """A small DICOM file whose Columns element carries the VR `vr` in place of US:
    GDCM fails an assertion reading it."""
    data = bytearray(dicom_8bit(3, 4, bytes(12)))
    at = data.index(b"\x28\x00\x11\x00US")
    data[at + 4:at + 6] = vr
    return bytes(data)


def truncated_hdr(width=64, height=64):
    """A Radiance file whose run-length data stops in the first scanline."""
    header = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + b"-Y %d +X %d\n" % (height, width)
    return header + bytes([2, 2, width >> 8, width & 0xFF]) + b"\x85\x10"


def j2k_bomb(width, height, components):
    """A JPEG 2000 codestream declaring width x height x components, with no tile data."""
    siz = struct.pack(">HHIIIIIIIIH", 38 + 3 * components, 0, width, height, 0, 0, width, height, 0, 0, components)
    siz += b"\x07\x01\x01" * components
    cod = struct.pack(">HBHBBBBBBB", 12, 0, 0, 1, 0, 5, 4, 4, 0, 0)
    qcd = struct.pack(">HB", 4, 0x40) + b"\x48"
    sot = struct.pack(">HHIBB", 10, 0, 14, 0, 1)
    return b"\xff\x4f" + b"\xff\x51" + siz + b"\xff\x52" + cod + b"\xff\x5c" + qcd + b"\xff\x90" + sot + b"\xff\x93" + b"\xff\xd9"


def rle8_bmp_bomb(width, height):
    """An 8-bit run-length BMP declaring width x height, whose data is one end-of-bitmap code."""
    palette = b"".join(struct.pack("<BBBB", i, i, i, 0) for i in range(256))
    data = b"\x00\x01"
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(data), 2835, 2835, 256, 0)
    return header + info + palette + data


def dicom_bomb(rows, cols):
    """A DICOM file declaring rows x cols 8-bit pixels with one byte pair of pixel data."""
    return dicom_8bit(rows, cols, b"\0\0")


def one_bit_png_bomb(width, height):
    """A 1-bit PNG of width x height zeros: the compressed rows are tiny."""
    row = b"\x00" + bytes((width + 7) // 8)
    compressor = zlib.compressobj(9)
    idat = b"".join(compressor.compress(row) for _ in range(height)) + compressor.flush()
    return png_files.SIGNATURE + png_files.ihdr(width, height, bit_depth=1) + png_files.chunk(b"IDAT", idat) + \
        png_files.chunk(b"IEND", b"")


def progressive_jpeg_many_scans(side, repeats):
    """A progressive JPEG of side x side gray pixels in which the last scan is repeated
    `repeats` times: each repetition is a few bytes of end-of-band runs, but costs
    the decoder a pass over the whole image."""
    from PIL import Image

    out = io.BytesIO()
    Image.new("L", (side, side)).save(out, "JPEG", progressive=True, quality=50)
    data = out.getvalue()
    last_scan = data.rindex(b"\xff\xda")
    body, tail = data[last_scan:-2], data[-2:]
    return data[:last_scan] + body * repeats + tail


def count_open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def descriptors_kept_by_reads(sx, path, reads):
    """How many descriptors `reads` failing reads of `path` leave open."""
    before = count_open_descriptors()
    for _ in range(reads):
        try:
            sx.imread(path)
        except RuntimeError:
            pass
    return count_open_descriptors() - before


def reads_while_path_flips(sx, folder, reads):
    """Reads a path that another process keeps switching between a PNG file and a
    FIFO (renaming symbolic links over it); every read must end, as a tensor or a
    refusal. Returns the set of outcomes."""
    png = os.path.join(folder, "flip-target.png")
    with open(png, "wb") as f:
        f.write(png_files.gray_png([[1, 2], [3, 4]]))
    fifo = os.path.join(folder, "flip-target.fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    path = os.path.join(folder, "flip.png")
    script = ('while :; do ln -sfn "$1" "$3.tmp" && mv -fT "$3.tmp" "$3"; '
              'ln -sfn "$2" "$3.tmp" && mv -fT "$3.tmp" "$3"; done')
    flipper = subprocess.Popen(["sh", "-c", script, "sh", png, fifo, path])
    outcomes = set()
    try:
        while not os.path.lexists(path):
            time.sleep(0.001)
        for _ in range(reads):
            try:
                outcomes.add(tuple(sx.imread(path).dims))
            except RuntimeError as error:
                outcomes.add(str(error))
    finally:
        flipper.kill()
        flipper.wait()
    return outcomes


def imagemagick_pams(folder):
    """61 x 47 PAM files made by ImageMagick from one gradient: gray, gray+alpha,
    RGB and RGB+alpha, by name."""
    made = {}
    for name, options in [("gray", ["-colorspace", "gray"]),
                          ("gray-alpha", ["-colorspace", "gray", "-alpha", "on", "-channel", "A", "-evaluate", "set",
                                          "50%", "+channel"]),
                          ("rgb", ["-colorspace", "sRGB", "-type", "TrueColor"]),
                          ("rgb-alpha", ["-colorspace", "sRGB", "-type", "TrueColorAlpha"])]:
        path = os.path.join(folder, f"{name}.pam")
        subprocess.run(["convert", "-size", "61x47", "gradient:black-white", *options, "-depth", "8", f"PAM:{path}"],
                       check=True, capture_output=True, timeout=60)
        made[name] = path
    return made


def pam(width, height, depth, maxval, tuple_type, samples):
    header = f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH {depth}\nMAXVAL {maxval}\n"
    if tuple_type:
        header += f"TUPLTYPE {tuple_type}\n"
    return (header + "ENDHDR\n").encode() + bytes(samples)


def pam_outcomes(sx, folder, reads):
    """Reads each PAM file of ImageMagick's and a few of every layout `reads` times;
    each read must give the same outcome every time. Returns {name: outcome}: the
    dims read, or the error's text."""
    files = imagemagick_pams(folder)
    for depth, maxval, tuple_type in [(2, 255, "GRAYSCALE"), (3, 255, "GRAYSCALE"), (4, 65535, "RGB_ALPHA"),
                                      (2, 255, "RGB"), (1, 1, "BLACKANDWHITE"), (2, 1, "BLACKANDWHITE_ALPHA")]:
        name = f"{depth}-{maxval}-{tuple_type}"
        path = os.path.join(folder, f"{name}.pam")
        with open(path, "wb") as f:
            samples = [x % min(maxval + 1, 256) for x in range(7 * 5 * depth * (1 + (maxval > 255)))]
            f.write(pam(7, 5, depth, maxval, tuple_type, samples))
        files[name] = path
    outcomes = {}
    for name, path in files.items():
        seen = set()
        for _ in range(reads):
            try:
                image = sx.imread(path)
                seen.add((tuple(image.dims), bytes(memoryview(image))))
            except RuntimeError as error:
                seen.add(str(error))
        outcomes[name] = seen.pop() if len(seen) == 1 else seen
    return outcomes


def pam_outcomes_sound(outcomes):
    """Each file gave one outcome every time: ImageMagick's gray and RGB files
    are read, and a file with an alpha channel is refused or read as the same
    file without it; every other layout is refused or read at its size."""
    refused = "read_gray: No image data"
    gray, rgb = outcomes["gray"], outcomes["rgb"]
    if not (isinstance(gray, tuple) and gray[0] == (47, 61) and isinstance(rgb, tuple) and rgb[0] == (47, 61)):
        return False
    if outcomes["gray-alpha"] not in (refused, gray) or outcomes["rgb-alpha"] not in (refused, rgb):
        return False
    crafted = [o for name, o in outcomes.items() if name[0].isdigit()]
    return all(o == refused or (isinstance(o, tuple) and o[0] == (5, 7)) for o in crafted)


def seed_images():
    """Small files of the formats OpenCV reads, by name: where the fuzzers start."""
    seeds = {"gray.png": png_files.gray_png([[1, 2, 3], [4, 5, 6]]), "short.hdr": truncated_hdr(16, 2),
             "small.dcm": dicom_8bit(3, 4, bytes(range(12))), "small.j2k": j2k_bomb(64, 64, 1),
             "rle8.bmp": rle8_bmp_bomb(8, 8)}
    from PIL import Image

    image = Image.new("RGB", (13, 7))
    image.putdata([(i * 19 % 256, i * 7 % 256, i * 3 % 256) for i in range(13 * 7)])
    for name, form, extra in [("a.jpg", "JPEG", {}), ("p.jpg", "JPEG", {"progressive": True}), ("a.bmp", "BMP", {}),
                              ("a.tif", "TIFF", {}), ("a.webp", "WEBP", {}), ("a.ppm", "PPM", {})]:
        out = io.BytesIO()
        try:
            image.save(out, form, **extra)
        except (KeyError, OSError, ValueError):  # a format this Pillow cannot write
            continue
        seeds[name] = out.getvalue()
    return seeds
