import QtQuick
import QtQuick.Templates as T
import QtTest
import Veyra.Widgets
import Veyra.Settings
import Veyra.Screens
import "DialogsTestKit.js" as Kit

Item {
    id: root
    width: 420
    height: 900

    Component { id: general; GeneralSettingPage { width: 420; height: 900 } }
    Component { id: application; ApplicationSettingPage { width: 420; height: 900 } }

    SettingRows { id: rows }

    TestCase {
        id: test
        name: "SettingsGeneralPages"
        when: windowShown

        function initTestCase() { DialogHost.registerWindow(root.Window.window) }
        function cleanup() {
            tryVerify(() => item("dialogTitle") === null, 2000)
            rows.chooseUa("")
            rows.chooseLogLevel("info")
            rows.submitProxyPort("7890", "")
            for (let i = 0; i < 7; ++i) rows.setGeneralSwitch(i, [false, false, true, false, true, true, false][i])
            for (let i = 0; i < 8; ++i) rows.setAppSwitch(i, [true, false, false, false, false, true, true, true][i])
        }
        function item(name) { return Kit.find(T.Overlay.overlay, name) }
        function opened() {
            tryVerify(() => item("dialogTitle") !== null, 2000)
            tryVerify(() => item("dialogBarrier").opacity === 1, 2000)
        }
        function dismiss() { mouseClick(root, 4, 4); tryVerify(() => item("dialogTitle") === null, 2000) }
        function subtitle(page, name) { return Kit.find(Kit.find(page, name), "rowSubtitle").text }
        function switchOf(page, name) { return Kit.find(Kit.find(page, name), "rowSwitch") }
        function pick(page, row, index) {
            mouseClick(Kit.find(page, row))
            opened()
            mouseClick(Kit.findAll(T.Overlay.overlay, "optionRow")[index])
            tryVerify(() => item("dialogTitle") === null, 2000)
        }

        function test_defaults() {
            const page = createTemporaryObject(general, root)
            compare(subtitle(page, "logLevelItem"), "info")
            compare(subtitle(page, "uaItem"), "Default")
            compare(subtitle(page, "keepAliveItem"), "30 Seconds")
            compare(subtitle(page, "testUrlItem"), rows.defaultTestUrl)
            compare(subtitle(page, "proxyPortItem"), "7890")
            const names = ["ipv6Item", "allowLanItem", "unifiedDelayItem", "findProcessItem",
                           "tcpConcurrentItem", "geoLowMemoryItem", "externalControllerItem"]
            compare(names.map((n) => switchOf(page, n).checked), [false, false, true, false, true, true, false])
            verify(Kit.find(page, "copySecret") === null)
        }

        function test_uaPicker() {
            const page = createTemporaryObject(general, root)
            pick(page, "uaItem", 1)
            compare(rows.globalUa, rows.uaOptions[1])
            compare(subtitle(page, "uaItem"), rows.uaOptions[1])
            mouseClick(Kit.find(page, "uaItem"))
            opened()
            verify(Kit.find(Kit.findAll(T.Overlay.overlay, "optionRow")[1], "rowRadio").checked)
            dismiss()
            compare(rows.globalUa, rows.uaOptions[1])  // kept
            pick(page, "uaItem", 0)
            compare(rows.globalUa, "")
            compare(subtitle(page, "uaItem"), "Default")
        }

        function test_logLevelDismissedUnchanged() {
            const page = createTemporaryObject(general, root)
            pick(page, "logLevelItem", 3)
            compare(rows.logLevel, "error")
            mouseClick(Kit.find(page, "logLevelItem"))
            opened()
            dismiss()
            compare(rows.logLevel, "error")
        }

        function test_portDialog_data() {
            return [
                { tag: "49151 stored", text: "49151", stored: "49151" },
                { tag: "1023: the message, nothing stored", text: "1023", stored: "7891", message: "Invalid port" },
                { tag: "letters: the reader's error", text: "abc", stored: "7891", message: "not a whole number: abc" },
                { tag: "Reset stores 7890", reset: true, stored: "7890" },
            ]
        }
        function test_portDialog(data) {
            rows.submitProxyPort("7891", "")
            const page = createTemporaryObject(general, root)
            tryCompare(rows, "mixedPort", 7891)
            mouseClick(Kit.find(page, "proxyPortItem"))
            opened()
            if (data.reset) mouseClick(item("resetButton"))
            else {
                item("inputField").input.text = data.text
                mouseClick(item("submitButton"))
            }
            if (data.message) {
                tryVerify(() => item("messageText") !== null, 2000)
                compare(item("dialogTitle").text, "ProxyPort")
                compare(item("messageText").text, data.message)
                mouseClick(item("confirmButton"))
            }
            tryVerify(() => item("dialogTitle") === null, 2000)
            compare(subtitle(page, "proxyPortItem"), data.stored)
        }

        function test_externalControllerShowsAddressAndCopies() {
            const page = createTemporaryObject(general, root)
            mouseClick(switchOf(page, "externalControllerItem"))
            verify(rows.externalController)
            const row = Kit.find(page, "externalControllerItem")
            tryVerify(() => Kit.find(row, "controllerAddress") !== null)
            compare(Kit.find(row, "controllerAddress").text, "127.0.0.1:9090")
            const copy = Kit.find(row, "copySecret")
            compare(copy.Accessible.name, "Copy")
            mouseClick(copy)  // the text never appears in the row
            verify(Kit.findAll(row, "rowSubtitle").every((t) => t.text.length < 64))
        }

        function test_applicationRows() {
            const page = createTemporaryObject(application, root)
            const keys = ["minimizeOnExit", "autoLaunch", "silentLaunch", "autoRun", "logcat",
                          "autoCloseConnections", "onlyStatisticsProxy", "autoCheckUpdate"]
            compare(keys.map((k) => switchOf(page, k + "Item").checked),
                    [true, false, false, false, false, true, true, true])
            compare(Kit.find(Kit.find(page, "logcatItem"), "rowTitle").text, "Logcat")
            AppRoot.attachWindow(test.Window.window)
            AppRoot.layoutWidth(1200)  // Logs is a desktop and "more" page
            tryVerify(() => AppRoot.viewMode === "desktop")
            const before = AppRoot.items.length
            mouseClick(Kit.find(page, "logcatItem"))
            compare(rows.appSwitches[4], true)
            verify(switchOf(page, "logcatItem").checked)
            compare(AppRoot.items.length, before + 1)  // the Logs page, at once
            verify(AppRoot.items.some((i) => i.label === "logs"))
            mouseClick(switchOf(page, "logcatItem"))
            compare(AppRoot.items.length, before)
            AppRoot.layoutWidth(420)
            tryVerify(() => AppRoot.viewMode === "mobile")
        }
    }
}
