/*
 * Supplies descriptor sets, from files or from built bytes, and takes a device through the
 * configuration steps a driver performs. selectConfiguration reads the set, finds the interfaces
 * in it, builds one request for them, sends it and copies the results out before the request is
 * freed. selectOutAndInPipes builds on it for devices with just two pipes.
 */
#include "support/UsbTestDevices.h"

#include "support/UsbConfigBuilder.h"

#include <algorithm>
#include <filesystem>

namespace txq7test {

sim::UsbDescriptorSet testDescriptorFile(const std::string& name) {
    return sim::loadUsbDescriptorFileOrDie(std::string(TXQ7_TEST_DATA_DIR) + "/" + name);
}

std::vector<std::string> testDescriptorFileNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(TXQ7_TEST_DATA_DIR)) {
        if (entry.path().extension() == ".desc") {
            names.push_back(entry.path().filename().string());
        }
    }
    // Directory iteration has no defined order; sorting keeps the list the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

sim::UsbDescriptorSet usbDescriptors(std::vector<uint8_t> config, uint16_t idVendor, uint16_t idProduct) {
    sim::UsbDescriptorSet set;
    set.device = usbDeviceDescriptor(idVendor, idProduct);
    set.config = std::move(config);
    return set;
}

} // namespace txq7test

#include "usb/UsbRequests.h"

namespace txq7test {

UsbSelection selectConfiguration(PDEVICE_OBJECT pPdo, std::vector<uint8_t>& config,
                                 const std::vector<uint8_t>& interfaceNumbers) {
    config.assign(2048, 0);
    // Cuts the buffer to the count returned. Less than a configuration header ends the call with
    // the default STATUS_UNSUCCESSFUL. The interface pointers found below point into this buffer,
    // so it must not be resized while the list is in use.
    config.resize(USB::getConfigDescriptor(pPdo, config.data(), ULONG(config.size())));
    UsbSelection selection;
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return selection;
    }
    auto* pConfig = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    if (interfaceNumbers.empty()) {
        // The first missing number ends the search: with interfaces 0, 1 and 3, only 0 and 1 are
        // selected.
        for (LONG number = 0;; ++number) {
            PUSB_INTERFACE_DESCRIPTOR pInterface =
                USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, number, -1, -1, -1, -1);
            if (pInterface == nullptr) {
                break;
            }
            list.push_back({pInterface, nullptr});
        }
    } else {
        for (uint8_t number : interfaceNumbers) {
            list.push_back({USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, number, -1, -1, -1, -1), nullptr});
        }
    }
    // An entry with a null descriptor marks the end of the list for
    // USBD_CreateConfigurationRequestEx.
    list.push_back({nullptr, nullptr});
    PURB pUrb = USBD_CreateConfigurationRequestEx(pConfig, list.data());
    if (pUrb == nullptr) {
        return selection;
    }
    selection.status = USB::sendAndWait(pUrb, pPdo);
    if (NT_SUCCESS(selection.status)) {
        // Each entry's Interface points into the URB, where the handles arrive on completion, so
        // everything is copied before the URB is freed.
        for (const USBD_INTERFACE_LIST_ENTRY& entry : list) {
            if (entry.Interface == nullptr) {
                continue;
            }
            // The structure declares room for one pipe, so this copy does not carry the whole pipe
            // array; the loop below reads it from the URB.
            selection.interfaces.push_back(*entry.Interface);
            for (ULONG pipe = 0; pipe < entry.Interface->NumberOfPipes; ++pipe) {
                selection.pipes.push_back(entry.Interface->Pipes[pipe]);
            }
        }
    }
    ExFreePoolWithTag(pUrb, 0);
    return selection;
}

std::pair<USBD_PIPE_HANDLE, USBD_PIPE_HANDLE> selectOutAndInPipes(PDEVICE_OBJECT pPdo) {
    std::vector<uint8_t> config;
    const UsbSelection selection = selectConfiguration(pPdo, config);
    // A failed selection has no pipes and ends here too, so callers see null handles. The
    // direction is not checked: the first pipe is taken as OUT.
    if (selection.pipes.size() != 2) {
        return {nullptr, nullptr};
    }
    return {selection.pipes[0].PipeHandle, selection.pipes[1].PipeHandle};
}

} // namespace txq7test
