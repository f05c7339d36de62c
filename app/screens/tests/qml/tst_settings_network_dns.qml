import QtQuick
import QtQuick.Templates as T
import QtTest
import Veyra.Widgets
import Veyra.Settings
import "DialogsTestKit.js" as Kit

Item {
    id: root
    width: 1000
    height: 1400

    CommonScaffold {
        id: frame
        width: 500
        height: parent.height
        title: "DNS"
        body: Component { DnsSettingPage {} }
    }
    HostsRow { id: hostsRow; x: 520; width: 400 }

    SettingRowField { id: mode; field: "dns.enhancedMode" }
    SettingRowField { id: listen; field: "dns.listen" }
    SettingRowField { id: policy; field: "dns.nameserverPolicy" }
    SettingRowField { id: filter; field: "dns.fakeIpFilter" }
    SettingRowField { id: nameserver; field: "dns.nameserver" }
    SettingRowField { id: hosts; field: "patch.hosts" }
    SettingRowField { id: override; field: "overrideDns" }

    TestCase {
        name: "SettingsNetworkDns"
        when: windowShown

        function initTestCase() {
            DialogHost.registerWindow(root.Window.window)
            Sheets.viewWidth = 1000
        }
        function cleanupTestCase() { Sheets.viewWidth = -1 }
        function init() { NetworkSettingActions.resetDns(); override.write(false); hosts.write([]) }
        function cleanup() {
            tryVerify(() => overlay("dialogTitle") === null, 2000)
            tryVerify(() => inWindow("sideSheetBody") === null, 2000)
        }
        function overlay(name) { return Kit.find(T.Overlay.overlay, name) }
        function inWindow(name) { return Kit.find(root.Window.window.contentItem, name) }
        function row(name) {
            tryVerify(() => Kit.find(frame, name) !== null, 2000)
            return Kit.find(frame, name)
        }
        function opened() {
            tryVerify(() => overlay("dialogTitle") !== null, 2000)
            tryVerify(() => overlay("dialogBarrier").opacity === 1, 2000)
        }
        function closed() {
            tryVerify(() => overlay("dialogTitle") === null, 2000)
            tryVerify(() => inWindow("dialogBarrier") === null, 2000)
        }
        function closeSheet() {
            tryVerify(() => inWindow("sideSheetBody") !== null, 2000)
            tryVerify(() => inWindow("dialogBarrier") === null, 2000)
            mouseClick(inWindow("routeCloseButton"))
            tryVerify(() => inWindow("sideSheetBody") === null, 2000)
        }
        function cards() {
            const all = Kit.findAll(root.Window.window.contentItem, "editorCard")
            return all.sort((a, b) => a.mapToItem(null, 0, 0).y - b.mapToItem(null, 0, 0).y)
        }
        function cardTitles() { return cards().map(c => Kit.find(c, "rowTitle").text) }
        // Fills the open item dialog and confirms it.
        function submitItem(key, value) {
            opened()
            if (key !== null) overlay("keyField").input.text = key
            overlay("valueField").input.text = value
            mouseClick(overlay("confirmButton"))
            closed()
        }

        function test_layoutAndFixedTitles() {
            row("overrideDnsRow")
            const titles = Kit.findAll(frame, "rowTitle").map(t => t.text)
            compare(titles[0], "Override Dns")
            for (const fixed of ["IPv6", "PreferH3", "Geoip", "Geosite"])
                verify(titles.indexOf(fixed) > 0, fixed)
            compare(Kit.findAll(frame, "sectionHeader").map(h => h.title), ["Options", "Fallback filter"])
            compare(Kit.find(row("dnsModeRow"), "rowSubtitle").text, "fakeIp")
        }

        function test_modeOffersOnlyWhatTheEngineReads() {
            mode.write("hosts")  // older stored settings
            tryCompare(Kit.find(row("dnsModeRow"), "rowSubtitle"), "text", "hosts")
            mouseClick(row("dnsModeRow"))
            opened()
            const options = Kit.findAll(T.Overlay.overlay, "optionRow")
            compare(options.map(o => Kit.find(o, "rowTitle").text), ["normal", "fakeIp", "redirHost"])
            verify(options.every(o => !Kit.find(o, "rowRadio").checked))
            mouseClick(root, 990, 10)  // dismissed: hosts stays
            closed()
            compare(mode.value, "hosts")
            mouseClick(row("dnsModeRow"))
            opened()
            mouseClick(Kit.findAll(T.Overlay.overlay, "optionRow")[2])
            tryCompare(mode, "value", "redirHost")
        }

        function test_emptyTextIsStored() {
            mouseClick(row("listenRow"))
            opened()
            overlay("inputField").input.text = ""
            mouseClick(overlay("submitButton"))
            tryCompare(listen, "value", "")
            compare(Kit.find(row("listenRow"), "rowSubtitle").text, "")
        }

        // Rows stay operable with the override off; the override row writes the flag only.
        function test_overrideSwitch() {
            const before = listen.value
            mouseClick(row("overrideDnsRow"))
            tryCompare(override, "value", true)
            mouseClick(row("overrideDnsRow"))
            tryCompare(override, "value", false)
            compare(listen.value, before)
        }

        function test_mapEdits() {
            policy.write([{ key: "a", value: "1" }, { key: "b", value: "2" }])
            mouseClick(row("nameserverPolicyRow"))
            tryVerify(() => cardTitles().join() === "a,b", 2000)
            mouseClick(inWindow("addButton"))
            submitItem("a", "3")  // an existing key: its first place, the new value
            tryCompare(policy, "value", [{ key: "a", value: "3" }, { key: "b", value: "2" }])
            mouseClick(cards()[1])
            submitItem("a", "2")  // b's key edited to a, a first
            tryCompare(policy, "value", [{ key: "a", value: "2" }])
            mouseClick(Kit.find(cards()[0], "deleteButton"))
            tryCompare(policy, "value", [])
            tryVerify(() => inWindow("emptyText") !== null, 2000)
            compare(inWindow("emptyText").text, "No data")
            closeSheet()
        }

        function test_listEdits() {
            filter.write(["x"])
            mouseClick(row("fakeIpFilterRow"))
            tryVerify(() => cardTitles().join() === "x", 2000)
            mouseClick(inWindow("addButton"))
            submitItem(null, "x")  // a duplicate is kept
            tryCompare(filter, "value", ["x", "x"])
            mouseClick(Kit.find(cards()[1], "deleteButton"))
            tryCompare(filter, "value", ["x"])
            mouseClick(Kit.find(cards()[0], "deleteButton"))
            tryCompare(filter, "value", [])
            tryVerify(() => inWindow("emptyText") !== null, 2000)
            closeSheet()
        }

        function test_emptyItemsAreRefused() {
            mouseClick(row("nameserverPolicyRow"))
            tryVerify(() => inWindow("addButton") !== null, 2000)
            const before = policy.value
            mouseClick(inWindow("addButton"))
            opened()
            overlay("valueField").input.text = "v"
            mouseClick(overlay("confirmButton"))
            tryVerify(() => overlay("fieldError") !== null, 2000)
            compare(overlay("fieldError").text, "Cannot be empty")
            mouseClick(root, 990, 10)
            closed()
            compare(policy.value, before)
            closeSheet()
        }

        function test_nameserverDialogsKeepTheirFixedTitle() {
            compare(Kit.find(row("nameserverRow"), "rowTitle").text, "Nameserver")
            mouseClick(row("nameserverRow"))
            tryVerify(() => inWindow("editorCard") !== null, 2000)
            mouseClick(inWindow("addButton"))
            opened()
            compare(overlay("dialogTitle").text, "域名服务器")
            mouseClick(root, 990, 10)
            closed()
            mouseClick(cards()[0])
            opened()
            compare(overlay("dialogTitle").text, "域名服务器")
            mouseClick(root, 990, 10)
            closed()
            closeSheet()
        }

        function test_hostsRowWritesHostsOnly() {
            const dnsBefore = [listen.value, policy.value, nameserver.value]
            compare(Kit.find(hostsRow, "rowTitle").text, "Hosts")
            compare(Kit.find(hostsRow, "rowSubtitle").text, "Add Hosts")
            mouseClick(hostsRow)
            tryVerify(() => inWindow("addButton") !== null, 2000)
            mouseClick(inWindow("addButton"))
            opened()
            compare(overlay("dialogTitle").text, "Hosts")
            overlay("keyField").input.text = "nas.lan"
            overlay("valueField").input.text = "192.168.1.2"
            mouseClick(overlay("confirmButton"))
            closed()
            tryCompare(hosts, "value", [{ key: "nas.lan", value: "192.168.1.2" }])
            compare([listen.value, policy.value, nameserver.value], dnsBefore)
            closeSheet()
        }

        function test_reset_data() {
            return [{ tag: "confirmed", button: "confirmButton", listen: "0.0.0.0:1053" },
                    { tag: "cancelled", button: "cancelButton", listen: "edited" }]
        }
        function test_reset(data) {
            listen.write("edited")
            hosts.write([{ key: "h", value: "1" }])
            tryVerify(() => Kit.find(frame, "resetAction") !== null, 2000)
            compare(Kit.find(frame, "resetAction").accessibleName, "Reset")
            mouseClick(Kit.find(frame, "resetAction"))
            opened()
            mouseClick(overlay(data.button))
            closed()
            compare(listen.value, data.listen)
            compare(override.value, false)
            compare(hosts.value, [{ key: "h", value: "1" }])
        }
    }
}
