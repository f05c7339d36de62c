import QtQuick
import QtQuick.Templates as T
import QtTest
import Veyra.Widgets
import "DialogsTestKit.js" as Kit

Item {
    id: root
    width: 800
    height: 600

    TestCase {
        id: test
        name: "DialogsInputs"
        when: windowShown

        property var answer: "pending"

        function initTestCase() { DialogHost.registerWindow(root.Window.window) }
        function init() { answer = "pending" }
        function cleanup() { tryVerify(() => Kit.find(T.Overlay.overlay, "dialogTitle") === null, 2000) }

        function show(view, props) {
            DialogHost.showCommonDialog(view, props).then((v) => test.answer = v)
            tryVerify(() => Kit.find(T.Overlay.overlay, "dialogTitle") !== null, 2000)
            tryVerify(() => Kit.find(T.Overlay.overlay, "dialogBarrier").opacity === 1, 2000)  // opened
        }
        function item(name) { return Kit.find(T.Overlay.overlay, name) }
        function field(name) { return item(name).input }

        Component { id: inputDialog; InputDialog {} }
        Component { id: keyValueDialog; KeyValueDialog {} }

        function test_input_data() {
            return [
                { tag: "reset equal to the value: no Reset; Submit as typed", value: "7890", reset: "7890",
                  reset_shown: false, type: "", press: "submitButton", answer: "7890" },
                { tag: "reset differs: Reset yields it", value: "7891", reset: "7890",
                  reset_shown: true, type: "", press: "resetButton", answer: "7890" },
                { tag: "no reset value", value: "1", reset: undefined,
                  reset_shown: false, type: "", press: "submitButton", answer: "1" },
                { tag: "empty Submit yields the empty text", value: "5", reset: "5",
                  reset_shown: false, type: "clear", press: "submitButton", answer: "" },
                { tag: "Enter submits", value: "8", reset: "9",
                  reset_shown: true, type: "enter", press: "", answer: "8" },
                { tag: "typing the reset value keeps Reset", value: "1", reset: "2",
                  reset_shown: true, type: "2", press: "submitButton", answer: "2" },
                { tag: "dismissal yields none", value: "1", reset: undefined,
                  reset_shown: false, type: "", press: "barrier", answer: undefined },
            ]
        }
        function test_input(data) {
            const props = { title: "Port", value: data.value, suffixText: "s" }
            if (data.reset !== undefined) props.resetValue = data.reset
            show(inputDialog, props)
            compare(field("inputField").text, data.value)
            verify(!field("inputField").activeFocus)
            compare(item("resetButton") !== null, data.reset_shown)
            if (data.type === "clear") field("inputField").text = ""
            else if (data.type === "enter") {
                field("inputField").forceActiveFocus()
                keyClick(Qt.Key_Return)
            } else if (data.type !== "") {
                field("inputField").text = data.type
                compare(item("resetButton") !== null, data.reset_shown)
            }
            if (data.press === "barrier") mouseClick(root, 4, 4)
            else if (data.press !== "") mouseClick(item(data.press))
            tryVerify(() => test.answer !== "pending", 2000)
            compare(test.answer, data.answer)
        }

        function test_keyValue_data() {
            return [
                { tag: "value only, empty: stays with the notice", key: null, value: "", answer: "pending" },
                { tag: "value only, spaces count as filled", key: null, value: "  ", answer: "  " },
                { tag: "pair, empty key: stays", key: "", value: "v", answer: "pending" },
                { tag: "pair", key: "k", value: "v", answer: { key: "k", value: "v" } },
            ]
        }
        function test_keyValue(data) {
            const props = { title: "Hosts", valueField: { label: "Value", value: "" } }
            if (data.key !== null) props.keyField = { label: "Key", value: "" }
            show(keyValueDialog, props)
            compare(item("keyField") !== null, data.key !== null)
            if (data.key !== null) field("keyField").text = data.key
            field("valueField").text = data.value
            verify(item("fieldError") === null)  // nothing checked while typing
            mouseClick(item("confirmButton"))
            if (data.answer === "pending") {
                wait(50)
                compare(test.answer, "pending")
                verify(item("fieldError") !== null)
                compare(item("fieldError").text, "Cannot be empty")
                mouseClick(root, 4, 4)
                tryVerify(() => test.answer === undefined, 2000)
                return
            }
            tryVerify(() => test.answer !== "pending", 2000)
            compare(test.answer, data.answer)
        }

        function test_prefilledPair() {
            show(keyValueDialog, { title: "Hosts", keyField: { label: "Key", value: "a" },
                                   valueField: { label: "Value", value: "1" } })
            compare(field("keyField").text, "a")
            compare(field("valueField").text, "1")
            mouseClick(item("confirmButton"))
            tryVerify(() => test.answer !== "pending", 2000)
            compare(test.answer, { key: "a", value: "1" })
        }
    }
}
