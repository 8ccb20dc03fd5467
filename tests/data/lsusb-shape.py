#!/usr/bin/env python3
# Writes a descriptor file (device: <hex> / config: <hex>) as text in the shape
# `lsusb -v` prints for one device, so the tool's lsusb reader is tested on
# dumps whose bytes are known. Usage: lsusb-shape.py FILE.desc > FILE.lsusb
import sys

def le(b, i, n):
    return sum(b[i + k] << (8 * k) for k in range(n))

def bcd(v):
    return "%2x.%02x" % (v >> 8, v & 0xFF)

class Out:
    def __init__(self):
        self.lines = []
    def add(self, indent, name, value, meaning=""):
        self.lines.append(" " * indent + "%-*s %s" % (22 - indent + indent // 2, name, value) + (" " + meaning if meaning else ""))
    def head(self, indent, text):
        self.lines.append(" " * indent + text)

def dump_device(o, d):
    o.head(0, "Device Descriptor:")
    o.add(2, "bLength", "%5u" % d[0]); o.add(2, "bDescriptorType", "%5u" % d[1])
    o.add(2, "bcdUSB", "%5s" % bcd(le(d, 2, 2)))
    o.add(2, "bDeviceClass", "%5u" % d[4], "[unknown]" if d[4] else "")
    o.add(2, "bDeviceSubClass", "%5u" % d[5]); o.add(2, "bDeviceProtocol", "%5u" % d[6])
    o.add(2, "bMaxPacketSize0", "%5u" % d[7])
    o.add(2, "idVendor", "0x%04x" % le(d, 8, 2), "Corvellan"); o.add(2, "idProduct", "0x%04x" % le(d, 10, 2), "TXQ7 test device")
    o.add(2, "bcdDevice", "%5s" % bcd(le(d, 12, 2)))
    o.add(2, "iManufacturer", "%5u" % d[14], "Corvellan" if d[14] else "")
    o.add(2, "iProduct", "%5u" % d[15], "TXQ7" if d[15] else "")
    o.add(2, "iSerial", "%5u" % d[16]); o.add(2, "bNumConfigurations", "%5u" % d[17])

SUB_AC = {1: "HEADER", 2: "INPUT_TERMINAL", 3: "OUTPUT_TERMINAL"}
SUB_MS = {1: "HEADER", 2: "MIDI_IN_JACK", 3: "MIDI_OUT_JACK", 4: "ELEMENT"}
SUB_AS = {1: "AS_GENERAL", 2: "FORMAT_TYPE"}
JACK = {1: "Embedded", 2: "External"}

def dump_cs(o, ind, d, subclass):
    t, sub = d[1], d[2]
    if t == 0x24 and subclass == 1:
        o.head(ind, "AudioControl Interface Descriptor:")
        o.add(ind + 2, "bLength", "%5u" % d[0]); o.add(ind + 2, "bDescriptorType", "%5u" % t)
        o.add(ind + 2, "bDescriptorSubtype", "%5u" % sub, "(%s)" % SUB_AC[sub])
        if sub == 1:
            o.add(ind + 2, "bcdADC", "%5s" % bcd(le(d, 3, 2))); o.add(ind + 2, "wTotalLength", "0x%04x" % le(d, 5, 2))
            o.add(ind + 2, "bInCollection", "%5u" % d[7])
            for i in range(d[7]):
                o.add(ind + 2, "baInterfaceNr(%2u)" % i, "%5u" % d[8 + i])
        elif sub == 2:
            o.add(ind + 2, "bTerminalID", "%5u" % d[3]); o.add(ind + 2, "wTerminalType", "0x%04x" % le(d, 4, 2), "USB Streaming")
            o.add(ind + 2, "bAssocTerminal", "%5u" % d[6]); o.add(ind + 2, "bNrChannels", "%5u" % d[7])
            o.add(ind + 2, "wChannelConfig", "0x%04x" % le(d, 8, 2)); o.head(ind + 4, "Left Front (L)"); o.head(ind + 4, "Right Front (R)")
            o.add(ind + 2, "iChannelNames", "%5u" % d[10]); o.add(ind + 2, "iTerminal", "%5u" % d[11])
        elif sub == 3:
            o.add(ind + 2, "bTerminalID", "%5u" % d[3]); o.add(ind + 2, "wTerminalType", "0x%04x" % le(d, 4, 2), "Speaker")
            o.add(ind + 2, "bAssocTerminal", "%5u" % d[6]); o.add(ind + 2, "bSourceID", "%5u" % d[7]); o.add(ind + 2, "iTerminal", "%5u" % d[8])
    elif t == 0x24 and subclass == 2:
        o.head(ind, "AudioStreaming Interface Descriptor:")
        o.add(ind + 2, "bLength", "%5u" % d[0]); o.add(ind + 2, "bDescriptorType", "%5u" % t)
        o.add(ind + 2, "bDescriptorSubtype", "%5u" % sub, "(%s)" % SUB_AS[sub])
        if sub == 1:
            o.add(ind + 2, "bTerminalLink", "%5u" % d[3]); o.add(ind + 2, "bDelay", "%5u" % d[4], "frames")
            o.add(ind + 2, "wFormatTag", "0x%04x" % le(d, 5, 2), "PCM")
        else:
            o.add(ind + 2, "bFormatType", "%5u" % d[3], "(FORMAT_TYPE_I)"); o.add(ind + 2, "bNrChannels", "%5u" % d[4])
            o.add(ind + 2, "bSubframeSize", "%5u" % d[5]); o.add(ind + 2, "bBitResolution", "%5u" % d[6])
            o.add(ind + 2, "bSamFreqType", "%5u" % d[7], "Discrete")
            for i in range(d[7]):
                o.add(ind + 2, "tSamFreq[%2u]" % i, "%5u" % le(d, 8 + 3 * i, 3))
    elif t == 0x24 and subclass == 3:
        o.head(ind, "MIDIStreaming Interface Descriptor:")
        o.add(ind + 2, "bLength", "%5u" % d[0]); o.add(ind + 2, "bDescriptorType", "%5u" % t)
        o.add(ind + 2, "bDescriptorSubtype", "%5u" % sub, "(%s)" % SUB_MS[sub])
        if sub == 1:
            o.add(ind + 2, "bcdADC", "%5s" % bcd(le(d, 3, 2))); o.add(ind + 2, "wTotalLength", "0x%04x" % le(d, 5, 2))
        elif sub == 2:
            o.add(ind + 2, "bJackType", "%5u" % d[3], JACK[d[3]]); o.add(ind + 2, "bJackID", "%5u" % d[4]); o.add(ind + 2, "iJack", "%5u" % d[5])
        elif sub == 3:
            o.add(ind + 2, "bJackType", "%5u" % d[3], JACK[d[3]]); o.add(ind + 2, "bJackID", "%5u" % d[4])
            o.add(ind + 2, "bNrInputPins", "%5u" % d[5])
            for i in range(d[5]):
                o.add(ind + 2, "baSourceID(%2u)" % i, "%5u" % d[6 + 2 * i]); o.add(ind + 2, "BaSourcePin(%2u)" % i, "%5u" % d[7 + 2 * i])
            o.add(ind + 2, "iJack", "%5u" % d[6 + 2 * d[5]])
        elif sub == 4:
            p = d[4]
            o.add(ind + 2, "bElementID", "%5u" % d[3]); o.add(ind + 2, "bNrInputPins", "%5u" % p)
            for i in range(p):
                o.add(ind + 2, "baSourceID(%2u)" % i, "%5u" % d[5 + 2 * i]); o.add(ind + 2, "BaSourcePin(%2u)" % i, "%5u" % d[6 + 2 * i])
            j = 5 + 2 * p
            o.add(ind + 2, "bNrOutputPins", "%5u" % d[j]); o.add(ind + 2, "bInTerminalLink", "%5u" % d[j + 1])
            o.add(ind + 2, "bOutTerminalLink", "%5u" % d[j + 2]); o.add(ind + 2, "bElCapsSize", "%5u" % d[j + 3])
            caps = le(d, j + 4, d[j + 3])
            o.add(ind + 2, "bmElementCaps", "0x%08x" % caps)
            if caps & 1: o.head(ind + 4, "Undefined")
            if caps & 2: o.head(ind + 4, "MIDI Clock")
            o.add(ind + 2, "iElement", "%5u" % d[j + 4 + d[j + 3]])
    elif t == 0x25 and subclass == 3:
        o.head(ind, "MIDIStreaming Endpoint Descriptor:")
        o.add(ind + 2, "bLength", "%5u" % d[0]); o.add(ind + 2, "bDescriptorType", "%5u" % t)
        o.add(ind + 2, "bDescriptorSubtype", "%5u" % sub, "(GENERAL)"); o.add(ind + 2, "bNumEmbMIDIJack", "%5u" % d[3])
        for i in range(d[3]):
            o.add(ind + 2, "baAssocJackID(%2u)" % i, "%5u" % d[4 + i])
    elif t == 0x25 and subclass == 2:
        o.head(ind, "AudioStreaming Endpoint Descriptor:")
        o.add(ind + 2, "bLength", "%5u" % d[0]); o.add(ind + 2, "bDescriptorType", "%5u" % t)
        o.add(ind + 2, "bDescriptorSubtype", "%5u" % sub, "(EP_GENERAL)"); o.add(ind + 2, "bmAttributes", "0x%02x" % d[3])
        o.add(ind + 2, "bLockDelayUnits", "%5u" % d[4], "Undefined"); o.add(ind + 2, "wLockDelay", "0x%04x" % le(d, 5, 2))
    else:
        raise SystemExit("no lsusb shape for descriptor %s" % d.hex())

TYPES = ["Control", "Isochronous", "Bulk", "Interrupt"]
CLASSES = {1: "Audio"}
SUBCLASSES = {1: "Control Device", 2: "Streaming", 3: "MIDI Streaming"}

def dump_config(o, c):
    o.head(2, "Configuration Descriptor:")
    o.add(4, "bLength", "%5u" % c[0]); o.add(4, "bDescriptorType", "%5u" % c[1]); o.add(4, "wTotalLength", "0x%04x" % le(c, 2, 2))
    o.add(4, "bNumInterfaces", "%5u" % c[4]); o.add(4, "bConfigurationValue", "%5u" % c[5]); o.add(4, "iConfiguration", "%5u" % c[6])
    o.add(4, "bmAttributes", "0x%02x" % c[7]); o.head(6, "(Bus Powered)"); o.add(4, "MaxPower", "%5umA" % (c[8] * 2))
    i = c[0]; subclass = 0; ind = 4
    while i < len(c):
        d = c[i:i + c[i]]
        if d[1] == 4:
            subclass = d[6] if d[5] == 1 else 0
            o.head(4, "Interface Descriptor:")
            for k, n in enumerate(["bLength", "bDescriptorType", "bInterfaceNumber", "bAlternateSetting", "bNumEndpoints"]):
                o.add(6, n, "%5u" % d[k])
            o.add(6, "bInterfaceClass", "%5u" % d[5], CLASSES.get(d[5], "")); o.add(6, "bInterfaceSubClass", "%5u" % d[6], SUBCLASSES.get(d[6], ""))
            o.add(6, "bInterfaceProtocol", "%5u" % d[7]); o.add(6, "iInterface", "%5u" % d[8]); ind = 6
        elif d[1] == 11:
            o.head(4, "Interface Association:")
            for k, n in enumerate(["bLength", "bDescriptorType", "bFirstInterface", "bInterfaceCount", "bFunctionClass", "bFunctionSubClass", "bFunctionProtocol", "iFunction"]):
                o.add(6, n, "%5u" % d[k])
        elif d[1] == 5:
            o.head(6, "Endpoint Descriptor:")
            o.add(8, "bLength", "%5u" % d[0]); o.add(8, "bDescriptorType", "%5u" % d[1])
            o.add(8, "bEndpointAddress", "0x%02x" % d[2], " EP %u %s" % (d[2] & 15, "IN" if d[2] & 0x80 else "OUT"))
            o.add(8, "bmAttributes", "%5u" % d[3]); o.head(10, "Transfer Type            " + TYPES[d[3] & 3])
            o.head(10, "Synch Type               None"); o.head(10, "Usage Type               Data")
            mps = le(d, 4, 2); o.add(8, "wMaxPacketSize", "0x%04x" % mps, " 1x %u bytes" % mps)
            o.add(8, "bInterval", "%5u" % d[6])
            if d[0] >= 9:
                o.add(8, "bRefresh", "%5u" % d[7]); o.add(8, "bSynchAddress", "%5u" % d[8])
            ind = 8
        else:
            dump_cs(o, ind, d, subclass)
        i += c[i]

def main():
    lines = dict(l.split(":", 1) for l in open(sys.argv[1]) if ":" in l and not l.startswith("#"))
    dev = bytes.fromhex(lines["device"].replace(" ", ""))
    cfg = bytes.fromhex(lines["config"].replace(" ", ""))
    o = Out()
    o.lines = ["Bus 001 Device 005: ID %04x:%04x Corvellan TXQ7 test device" % (le(dev, 8, 2), le(dev, 10, 2))]
    dump_device(o, dev); dump_config(o, cfg)
    o.head(0, "Device Status:     0x0000"); o.head(2, "(Bus Powered)")
    print("\n".join(o.lines))

main()
