import QtQuick
import QtQuick.Templates as T
import QtTest
import Veyra.Widgets
import Veyra.Settings
import "DialogsTestKit.js" as Kit

Item {
    id: root
    width: 1000
    height: 700

    CommonScaffold {
        id: frame
        width: 560
        height: parent.height
        title: "Network"
        body: Component { NetworkSettingPage {} }
    }
    // As on the dashboard's sheet: no page frame above the row.
    BypassDomainRow { id: loneBypass; x: 580; width: 400 }

    SettingRowField { id: tun; field: "tun.enable" }
    SettingRowField { id: stack; field: "tun.stack" }
    SettingRowField { id: routes; field: "tun.routeAddress" }
    SettingRowField { id: systemProxy; field: "network.systemProxy" }
    SettingRowField { id: bypass; field: "network.bypassDomain" }
    SettingRowField { id: routeMode; field: "network.routeMode" }

    TestCase {
        name: "SettingsNetworkPage"
        when: windowShown

        function initTestCase() {
            DialogHost.registerWindow(root.Window.window)
            Sheets.viewWidth = 1000
        }
        function cleanupTestCase() { Sheets.viewWidth = -1 }
        function cleanup() {
            tryVerify(() => overlay("dialogTitle") === null, 2000)
            tryVerify(() => inWindow("sideSheetBody") === null, 2000)
        }
        function overlay(name) { return Kit.find(T.Overlay.overlay, name) }
        function inWindow(name) { return Kit.find(root.Window.window.contentItem, name) }
        function row(name) { return Kit.find(frame, name) }
        function opened() {
            tryVerify(() => overlay("dialogTitle") !== null, 2000)
            tryVerify(() => overlay("dialogBarrier").opacity === 1, 2000)
        }
        function closeSheet() {
            tryVerify(() => inWindow("sideSheetBody") !== null, 2000)
            tryVerify(() => inWindow("dialogBarrier") === null, 2000)
            mouseClick(root, 5, 5)  // the barrier
            tryVerify(() => inWindow("sideSheetBody") === null, 2000)
        }
        function state() {
            return { tun: tun.value, stack: stack.value, routes: routes.value, systemProxy: systemProxy.value,
                     bypass: bypass.value, routeMode: routeMode.value }
        }
        function configure() {
            tun.write(true); stack.write("mixed"); routes.write(["1.0.0.0/8"])
            systemProxy.write(false); bypass.write(["a"]); routeMode.write("config")
        }

        function test_routeAddressRowOnlyWithUseConfig() {
            routes.write(["1.0.0.0/8"])
            routeMode.write("bypassPrivate")
            tryVerify(() => row("routeModeRow") !== null)
            compare(row("routeAddressRow"), null)
            compare(Kit.find(row("routeModeRow"), "rowSubtitle").text, "Bypass private route address")
            mouseClick(row("routeModeRow"))
            opened()
            const options = Kit.findAll(T.Overlay.overlay, "optionRow")
            compare(options.map(o => Kit.find(o, "rowTitle").text), ["Bypass private route address", "Use config"])
            mouseClick(options[1])
            tryVerify(() => row("routeAddressRow") !== null, 2000)
            compare(routeMode.value, "config")
            tryVerify(() => inWindow("dialogBarrier") === null, 2000)
            mouseClick(row("routeAddressRow"))
            tryVerify(() => Kit.findAll(root.Window.window.contentItem, "editorCard").length === 1, 2000)
            compare(Kit.find(inWindow("editorCard"), "rowTitle").text, "1.0.0.0/8")
            closeSheet()
        }

        function test_reset_data() {
            return [
                { tag: "confirmed: TUN record back, network settings kept", button: "confirmButton", reset: true },
                { tag: "cancelled: nothing", button: "cancelButton", reset: false },
            ]
        }
        function test_reset(data) {
            configure()
            tryVerify(() => Kit.find(frame, "networkResetAction") !== null, 2000)
            const before = state()
            mouseClick(Kit.find(frame, "networkResetAction"))
            opened()
            compare(Kit.find(T.Overlay.overlay, "messageText").text, "Make sure to reset")
            mouseClick(overlay(data.button))
            tryVerify(() => overlay("dialogTitle") === null, 2000)
            const expected = data.reset ? Object.assign({}, before, { tun: false, stack: "gvisor", routes: [] }) : before
            compare(state(), expected)
        }

        function test_bypassEditorWithoutAFrameInstallsNothing() {
            tryVerify(() => Kit.find(frame, "networkResetAction") !== null, 2000)
            mouseClick(loneBypass)
            tryVerify(() => inWindow("addButton") !== null, 2000)
            waitForRendering(inWindow("addButton"))  // the frame after which an action would be installed
            compare(Kit.find(root.Window.window.contentItem, "bypassResetAction"), null)
            verify(Kit.find(frame, "networkResetAction") !== null)
            closeSheet()
        }

        function test_closedDialogsChangeNothing_data() {
            return [{ tag: "stack mode", row: "stackModeRow" }, { tag: "route mode", row: "routeModeRow" }]
        }
        function test_closedDialogsChangeNothing(data) {
            configure()
            const before = state()
            tryVerify(() => row(data.row) !== null)
            mouseClick(row(data.row))
            opened()
            mouseClick(root, 990, 690)
            tryVerify(() => overlay("dialogTitle") === null, 2000)
            compare(state(), before)
        }

        function test_stackModeByName() {
            stack.write("gvisor")
            mouseClick(row("stackModeRow"))
            opened()
            const options = Kit.findAll(T.Overlay.overlay, "optionRow")
            compare(options.map(o => Kit.find(o, "rowTitle").text), ["gvisor", "system", "mixed"])
            mouseClick(options[1])
            tryCompare(stack, "value", "system")
            compare(Kit.find(row("stackModeRow"), "rowSubtitle").text, "system")
        }

        // The switches flip and store; the rows are enabled whatever runs.
        function test_switches_data() {
            return [{ tag: "system proxy", row: "systemProxyRow", field: systemProxy },
                    { tag: "TUN", row: "tunRow", field: tun }]
        }
        function test_switches(data) {
            data.field.write(false)
            mouseClick(row(data.row))
            tryCompare(data.field, "value", true)
            mouseClick(Kit.find(row(data.row), "rowSwitch"))
            tryCompare(data.field, "value", false)
        }

        // While the bypass editor is shown the frame above its row carries the editor's Reset.
        function test_bypassEditor() {
            bypass.write(["a"])
            mouseClick(row("bypassDomainRow"))
            tryVerify(() => Kit.find(frame, "bypassResetAction") !== null, 2000)
            compare(Kit.find(frame, "networkResetAction"), null)
            tryVerify(() => inWindow("editorCard") !== null, 2000)
            mouseClick(Kit.find(inWindow("editorCard"), "deleteButton"))
            tryCompare(bypass, "value", [])
            tryVerify(() => inWindow("emptyText") !== null, 2000)
            compare(inWindow("emptyText").text, "No data")

            Kit.find(frame, "bypassResetAction").clicked()  // under the sheet's barrier
            opened()
            mouseClick(overlay("confirmButton"))
            tryVerify(() => bypass.value.length === 17, 2000)
            compare(bypass.value.slice(5), ["localhost", "*.local", "127.*", "10.*", "172.16.*", "172.17.*",
                                            "172.18.*", "172.19.*", "172.2*", "172.30.*", "172.31.*", "192.168.*"])
            closeSheet()
            tryVerify(() => Kit.find(frame, "networkResetAction") !== null, 2000)
        }
    }
}
