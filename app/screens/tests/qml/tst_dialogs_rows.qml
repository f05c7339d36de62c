import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtTest
import Veyra.Widgets
import "DialogsTestKit.js" as Kit

Item {
    id: root
    width: 800
    height: 600

    property var reports: []

    Column {
        width: 400
        ListItem {
            id: plainRow
            width: 400
            title: "Plain"
            onTap: root.reports.push("tap")
        }
        ListItem {
            id: switchRow
            width: 400
            title: "Allow LAN"
            delegate: SwitchDelegate {
                id: switchDelegate
                value: true
                onChanged: (value) => root.reports.push(value)
            }
        }
        ListItem {
            id: radioRow
            width: 400
            title: "Rule"
            delegate: RadioDelegate {
                value: "rule"
                groupValue: "rule"
                onChanged: (value) => root.reports.push(value)
            }
        }
        ListItem {
            id: inputRow
            width: 400
            title: "Port"
            delegate: InputDelegate {
                title: "Port"
                value: "7890"
                onChanged: (value) => root.reports.push(value === undefined ? "none" : value)
            }
        }
        ListItem {
            id: optionsRow
            width: 400
            title: "Log level"
            delegate: OptionsDelegate {
                title: "Log level"
                options: ["debug", "info", "warning"]
                value: "info"
                textBuilder: (v) => v.toUpperCase()
                onChanged: (value) => root.reports.push(value === undefined ? "none" : value)
            }
        }
    }

    TestCase {
        id: test
        name: "DialogsRows"
        when: windowShown

        function initTestCase() { DialogHost.registerWindow(root.Window.window) }
        function init() { root.reports = [] }
        function cleanup() { tryVerify(() => Kit.find(T.Overlay.overlay, "dialogTitle") === null, 2000) }
        function item(name) { return Kit.find(T.Overlay.overlay, name) }
        function opened() {
            tryVerify(() => item("dialogTitle") !== null, 2000)
            tryVerify(() => item("dialogBarrier").opacity === 1, 2000)
        }

        function test_delegatesOfThisModuleWinOverTheControls() {
            compare(switchRow.delegate.kind, ListItemDelegate.Switch)
            compare(radioRow.delegate.kind, ListItemDelegate.Radio)
        }

        function test_taps_data() {
            return [
                { tag: "plain: the row's tap", row: "plain", x: 200, reports: ["tap"] },
                { tag: "switch: a tap beside the switch flips it", row: "switch", x: 100, reports: [false] },
                { tag: "switch: the switch itself", row: "switch", x: -1, reports: [false] },
                { tag: "radio: selected row reports again", row: "radio", x: 200, reports: ["rule"] },
            ]
        }
        function test_taps(data) {
            const row = { plain: plainRow, switch: switchRow, radio: radioRow }[data.row]
            if (data.x >= 0) mouseClick(row, data.x, row.height / 2)
            else mouseClick(Kit.find(row, "rowSwitch"))
            compare(root.reports, data.reports)
            if (data.row === "switch") verify(Kit.find(row, "rowSwitch").checked)  // shows its value
        }

        function test_dialogRows_data() {
            return [
                { tag: "input dismissed: none", row: "input", act: "barrier", reports: ["none"] },
                { tag: "input submitted", row: "input", act: "submitButton", reports: ["7890"] },
                { tag: "options dismissed: none", row: "options", act: "barrier", reports: ["none"] },
                { tag: "options: the selected one closes with it", row: "options", act: 1, reports: ["info"] },
                { tag: "options: another", row: "options", act: 2, reports: ["warning"] },
            ]
        }
        function test_dialogRows(data) {
            mouseClick(data.row === "input" ? inputRow : optionsRow)
            opened()
            if (data.row === "options") {
                const rows = Kit.findAll(T.Overlay.overlay, "optionRow")
                compare(rows.length, 3)
                compare(rows[0].width, 250)
                compare(Kit.find(rows[1], "rowTitle").text, "INFO")
                verify(Kit.find(rows[1], "rowRadio").checked)
                verify(!Kit.find(rows[0], "rowRadio").checked)
                if (typeof data.act === "number") mouseClick(rows[data.act])
            }
            if (data.act === "barrier") mouseClick(root, 790, 590)
            else if (typeof data.act === "string") mouseClick(item(data.act))
            tryVerify(() => root.reports.length > 0, 2000)
            compare(root.reports, data.reports)
        }
    }
}
