/*
 * Follows fake USB and Sidecar devices into JSON records, then checks how the two kinds of record
 * are matched and how the device list is ordered. The parameterised suites start from one device
 * that is listed as it stands and apply a single change per case, so a failing case points to the
 * check concerned. The matching tests build their records by hand and use no fakes.
 */
#include <gtest/gtest.h>

#include "sidecar-devices/DeviceMatching.h"
#include "sidecar-devices/SidecarDeviceRecords.h"
#include "platform/core/Json.h"
#include "sidecar-devices/SidecarException.h"
#include "sidecar-devices/UsbIPads.h"
#include "sidecar-devices/tests/Fakes.h"

namespace pallwick {
namespace {

using namespace pallwick::testing;
using platform::SidecarValue;

// The literal pins the whole derivation, since any change to the hash, the number of bytes kept or
// the letter case alters it. The last two lines show that equal identifiers give equal ids and
// that different ones need not collide.
TEST(HashedDeviceID, IsTheFirstHalfOfTheDigestAsUpperCaseUuid) {
    EXPECT_EQ(hashedDeviceID("00008103-000A1B2C3D4E5F60"), "3837760D-0C3B-AEBF-F602-3FF34D985CA5");
    EXPECT_EQ(hashedDeviceID("00008103-000A1B2C3D4E5F60"), hashedDeviceID("00008103-000A1B2C3D4E5F60"));
    EXPECT_NE(hashedDeviceID("a"), hashedDeviceID("b"));
}

// One change to a fake device that would otherwise be listed, and whether it is still listed
// afterwards.
struct UsbCase {
    const char* name;
    std::function<void(FakeUsbDevice&)> change;
    bool listed;
};

class UsbListing : public ::testing::TestWithParam<UsbCase> {};

// A device that is filtered out must still leave a list, only an empty one, because nullopt is
// reserved for an unavailable framework. The count of open devices has to return to 0 whether the
// device was accepted, rejected after opening or never opened.
TEST_P(UsbListing, ListsOnlyPairedUsbIPadsAndClosesEveryDevice) {
    FakeUsbDevices usb;
    usb.devices.emplace_back();
    GetParam().change(usb.devices[0]);
    std::optional<std::vector<Json>> list = listUSBiPads(&usb);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), GetParam().listed ? 1u : 0u);
    EXPECT_EQ(usb.openDevices, 0);
    if (GetParam().listed) {
        EXPECT_EQ((*list)[0], Json({{"id", "3837760D-0C3B-AEBF-F602-3FF34D985CA5"},
                                    {"kind", "iPad"},
                                    {"model", "iPad13,4"},
                                    {"name", "Studio iPad"}}));
    }
}

// EmptyName and NameNotText fail in different places: the empty string is read as text and then
// refused, while the number 7 is already turned into a missing value by textValue. CannotOpen
// needs only a result other than 0. IPhone changes the class and ProductNotIPad the model, which
// shows that both must say iPad.
INSTANTIATE_TEST_SUITE_P(
    Devices, UsbListing,
    ::testing::Values(UsbCase{"PairedIPad", [](FakeUsbDevice&) {}, true},
                      UsbCase{"OverTheNetwork", [](FakeUsbDevice& d) { d.interfaceType = platform::kNetworkInterfaceType; }, false},
                      UsbCase{"CannotOpen", [](FakeUsbDevice& d) { d.connectResult = -402653083; }, false},
                      UsbCase{"NotTrusted", [](FakeUsbDevice& d) { d.paired = false; }, false},
                      UsbCase{"IPhone", [](FakeUsbDevice& d) { d.values["DeviceClass"] = "iPhone"; }, false},
                      UsbCase{"EmptyName", [](FakeUsbDevice& d) { d.values["DeviceName"] = ""; }, false},
                      UsbCase{"NameNotText", [](FakeUsbDevice& d) { d.values["DeviceName"] = 7; }, false},
                      UsbCase{"ProductNotIPad", [](FakeUsbDevice& d) { d.values["ProductType"] = "iPhone14,2"; }, false},
                      UsbCase{"NoProductType", [](FakeUsbDevice& d) { d.values.erase("ProductType"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each fault is undone before the next is set, so every call gets past the earlier checks and
// stops at its own. The steps follow the order of the checks in listUSBiPads: null pointer,
// framework, functions, device list.
TEST(UsbListing, UnavailableFrameworkGivesNoList) {
    FakeUsbDevices usb;
    usb.devices.emplace_back();
    EXPECT_FALSE(listUSBiPads(nullptr));
    usb.frameworkPresent = false;
    EXPECT_FALSE(listUSBiPads(&usb));
    usb.frameworkPresent = true;
    usb.missingFunction = "AMDeviceIsPaired";
    EXPECT_FALSE(listUSBiPads(&usb));
    usb.missingFunction.clear();
    usb.listFails = true;
    EXPECT_FALSE(listUSBiPads(&usb));
}

// The error comes from reading values, when the device is already open, so the count gets back to
// 0 only through the catch block.
TEST(UsbListing, RaisedWhileOpenStillClosesTheDevice) {
    FakeUsbDevices usb;
    usb.devices.emplace_back();
    usb.devices[0].raiseOnValues = true;
    EXPECT_THROW(listUSBiPads(&usb), SidecarException);
    EXPECT_EQ(usb.openDevices, 0);
}

// Written in upper case, the form sidecarDeviceIdentifier returns, so it can be compared directly
// with a record's id.
const char* const kUuid = "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8";

// An empty record means that the changed device must be left out.
struct SidecarCase {
    const char* name;
    std::function<void(FakeSidecarObject&)> change;
    std::optional<Json> record;
};

class SidecarRecords : public ::testing::TestWithParam<SidecarCase> {};

TEST_P(SidecarRecords, KeepsOnlyIPadsThatOfferADisplay) {
    auto device = makeSidecarDevice(kUuid, "Studio iPad");
    GetParam().change(*device);
    // The array holds a single device, so the result has one record or none.
    std::optional<std::vector<Json>> records = sidecarDeviceRecords(SidecarValue::ofArray({device}));
    ASSERT_TRUE(records);
    if (GetParam().record) {
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->front(), *GetParam().record);
    } else {
        EXPECT_TRUE(records->empty());
    }
}

// The default kind is also the fallback for a device that gives no type, which is why NoDeviceType
// expects this record unchanged.
Json studio(const char* kind = "iPad") {
    return Json{{"id", kUuid}, {"name", "Studio iPad"}, {"model", "iPad13,4"}, {"kind", kind}};
}

// A signature here is a return encoding and an argument count. {"@", 3} takes one real argument
// and {"i", 2} returns an integer, so neither name getter is sent. OffersAsChar and OffersAsObject
// both hold the number 1, and only the declared return type separates them: "c" is accepted and
// "@" refused. LowerCaseUuidText expects the upper-case id.
INSTANTIATE_TEST_SUITE_P(
    Devices, SidecarRecords,
    ::testing::Values(
        SidecarCase{"Complete", [](FakeSidecarObject&) {}, studio()},
        SidecarCase{"LowerCaseUuidText",
                    [](FakeSidecarObject& d) { d.set("identifier", SidecarValue::ofText("6f1a2b3c-4d5e-4f60-8172-93a4b5c6d7e8")); },
                    studio()},
        SidecarCase{"OtherDeviceType",
                    [](FakeSidecarObject& d) { d.set("localizedDeviceType", SidecarValue::ofText("iPad Pro")); },
                    studio("iPad Pro")},
        SidecarCase{"NoDeviceType", [](FakeSidecarObject& d) { d.signatures.erase("localizedDeviceType"); }, studio()},
        SidecarCase{"IdentifierNotUuid", [](FakeSidecarObject& d) { d.set("identifier", SidecarValue::ofText("studio")); }, std::nullopt},
        SidecarCase{"NoIdentifier", [](FakeSidecarObject& d) { d.signatures.erase("identifier"); }, std::nullopt},
        SidecarCase{"ModelNotIPad", [](FakeSidecarObject& d) { d.set("model", SidecarValue::ofText("iPhone14,2")); }, std::nullopt},
        SidecarCase{"NameNotText", [](FakeSidecarObject& d) { d.set("name", SidecarValue::ofNumber(3)); }, std::nullopt},
        SidecarCase{"NameGetterTakesArgument",
                    [](FakeSidecarObject& d) { d.signatures["name"] = {"@", 3}; }, std::nullopt},
        SidecarCase{"NameGetterNotObject", [](FakeSidecarObject& d) { d.signatures["name"] = {"i", 2}; }, std::nullopt},
        SidecarCase{"OffersNoDisplay",
                    [](FakeSidecarObject& d) { d.set("offersAdditionalDisplay", SidecarValue::ofNumber(0), {"B", 2}); },
                    std::nullopt},
        SidecarCase{"OffersAsChar",
                    [](FakeSidecarObject& d) { d.set("offersAdditionalDisplay", SidecarValue::ofNumber(1), {"c", 2}); },
                    studio()},
        SidecarCase{"OffersAsObject",
                    [](FakeSidecarObject& d) { d.set("offersAdditionalDisplay", SidecarValue::ofNumber(1), {"@", 2}); },
                    std::nullopt},
        SidecarCase{"DoesNotAnswerOffers", [](FakeSidecarObject& d) { d.signatures.erase("offersAdditionalDisplay"); }, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Absent and non-array values give no list, while an array whose only object yields no usable
// record gives an empty one.
TEST(SidecarRecords, NotAnArrayGivesNone) {
    EXPECT_FALSE(sidecarDeviceRecords(std::nullopt));
    EXPECT_FALSE(sidecarDeviceRecords(SidecarValue::ofText("devices")));
    EXPECT_TRUE(sidecarDeviceRecords(SidecarValue::ofArray({std::make_shared<FakeSidecarObject>()}))->empty());
}

// All USB records share one id, so a test tells matches apart by the Sidecar id alone.
Json usbRecord(const std::string& name, const std::string& model = "iPad13,4") {
    return Json{{"id", "11111111-1111-1111-1111-111111111111"}, {"name", name}, {"model", model}, {"kind", "iPad"}};
}
Json sidecarRecord(const std::string& id, const std::string& name, const std::string& model = "iPad13,4") {
    return Json{{"id", id}, {"name", name}, {"model", model}, {"kind", "iPad"}};
}

// The accented letter is one code point in the known name and a plain E followed by a combining
// accent in the first USB name, and the two must still be equal. Case, a trailing blank and a
// leading newline do not count either. Dropping the accent makes another name, and the model must
// agree as well.
TEST(DeviceMatching, NamesMatchAcrossCaseBlanksAndComposition) {
    std::vector<Json> known{sidecarRecord("A", "Caf\u00e9 iPad")};
    EXPECT_TRUE(sidecarMatches(usbRecord("CAFE\u0301 IPAD "), known));
    EXPECT_TRUE(sidecarMatches(usbRecord("\ncaf\u00e9 ipad"), known));
    EXPECT_FALSE(sidecarMatches(usbRecord("Cafe iPad"), known));
    EXPECT_FALSE(sidecarMatches(usbRecord("Caf\u00e9 iPad", "iPad13,5"), known));
}

// The two known names differ only in case and a trailing blank, so both fit and neither can be
// preferred. Once B has another model, A is the only match left.
TEST(DeviceMatching, TwoSidecarDevicesOfTheSameNameAndModelMatchNone) {
    std::vector<Json> known{sidecarRecord("A", "Studio iPad"), sidecarRecord("B", "studio ipad ")};
    EXPECT_FALSE(sidecarMatches(usbRecord("Studio iPad"), known));
    known[1]["model"] = "iPad8,1";
    EXPECT_EQ(sidecarMatches(usbRecord("Studio iPad"), known).value()["id"], "A");
}

// The arguments are the USB records, the known Sidecar records, the recently used ones and a
// requested id. Both USB iPads match a known device, so the recent list or the request has to
// decide.
TEST(DeviceMatching, StartupChoosesTheOneRecentlyUsedMatch) {
    std::vector<Json> usb{usbRecord("Studio iPad"), usbRecord("Kitchen iPad")};
    Json a = sidecarRecord("A", "Studio iPad"), b = sidecarRecord("B", "Kitchen iPad");
    std::vector<Json> known{a, b};

    EXPECT_EQ(matchUSBiPadsToSidecar(usb, known, {b}, std::nullopt), b);
    EXPECT_FALSE(matchUSBiPadsToSidecar(usb, known, {}, std::nullopt));        // matched but not recent
    EXPECT_FALSE(matchUSBiPadsToSidecar(usb, known, {a, b}, std::nullopt));    // two recent matches
    EXPECT_EQ(matchUSBiPadsToSidecar(usb, known, {a, b}, std::string("A")), a);  // requested wins
    // A requested id that is not among the matches gives nothing, although A would be chosen if no
    // id were requested.
    EXPECT_FALSE(matchUSBiPadsToSidecar(usb, known, {a}, std::string("C")));
    EXPECT_EQ(matchUSBiPadsToSidecar({usb[0], usb[0]}, known, {a}, std::nullopt), a);  // matched once
}

// Plain text order would put "iPad 10" before "iPad 2", but by value 2 comes before 10. "ipad 2"
// and "iPad 2" are equal apart from case, so their ids decide, 1 before 9. "Air" comes first by
// name.
TEST(DeviceMatching, ListOrderIsByNameWithNumbersByValueThenById) {
    std::vector<Json> usb{sidecarRecord("2", "iPad 10"), sidecarRecord("9", "ipad 2"), sidecarRecord("1", "iPad 2"),
                          sidecarRecord("5", "Air")};
    Json reply = makeDeviceListReply(usb, false);
    std::vector<std::string> ids;
    for (const Json& d : reply["devices"]) ids.push_back(d["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"5", "1", "9", "2"}));
    EXPECT_EQ(reply["supported"], true);
}

// No USB list means unsupported. A Sidecar display that is already online empties the list but
// leaves supported true, so the two replies can be told apart.
TEST(DeviceMatching, ListReplyWithoutMobileDeviceOrWhileSidecarIsOnline) {
    EXPECT_EQ(makeDeviceListReply(std::nullopt, false), Json({{"devices", Json::array()}, {"supported", false}}));
    EXPECT_EQ(makeDeviceListReply(std::vector<Json>{usbRecord("x")}, true),
              Json({{"devices", Json::array()}, {"supported", true}}));
}

}  // namespace
}  // namespace pallwick
