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
        name: "DialogsMessage"
        when: windowShown

        property var answer: "pending"

        function initTestCase() { DialogHost.registerWindow(root.Window.window) }
        function init() { answer = "pending" }
        function cleanup() { tryVerify(() => Kit.find(T.Overlay.overlay, "dialogTitle") === null, 2000) }

        function open(message, cancelable) {
            DialogHost.showMessage("tip", message, cancelable).then((v) => test.answer = v)
            tryVerify(() => Kit.find(T.Overlay.overlay, "confirmButton") !== null, 2000)
            tryVerify(() => Kit.find(T.Overlay.overlay, "dialogBarrier").opacity === 1, 2000)  // opened
        }
        function buttons() {
            return ["cancelButton", "confirmButton"].filter((n) => Kit.find(T.Overlay.overlay, n) !== null)
        }

        function test_buttonsAndAnswers_data() {
            return [
                { tag: "not cancelable, barrier tap: none", cancelable: false, press: "barrier",
                  buttons: ["confirmButton"], answer: undefined },
                { tag: "cancelable, Cancel: false", cancelable: true, press: "cancelButton",
                  buttons: ["cancelButton", "confirmButton"], answer: false },
                { tag: "cancelable, Confirm: true", cancelable: true, press: "confirmButton",
                  buttons: ["cancelButton", "confirmButton"], answer: true },
            ]
        }
        function test_buttonsAndAnswers(data) {
            open("m", data.cancelable)
            compare(buttons(), data.buttons)
            if (data.buttons.length === 2) {
                const cancel = Kit.find(T.Overlay.overlay, "cancelButton")
                const confirm = Kit.find(T.Overlay.overlay, "confirmButton")
                verify(cancel.mapToItem(root, 0, 0).x < confirm.mapToItem(root, 0, 0).x)
                compare(cancel.text, "Cancel")
            }
            compare(Kit.find(T.Overlay.overlay, "confirmButton").text, "Confirm")
            compare(Kit.find(T.Overlay.overlay, "dialogBarrier").Accessible.name, "Dismiss")
            if (data.press === "barrier") mouseClick(root, 4, 4)
            else mouseClick(Kit.find(T.Overlay.overlay, data.press))
            tryVerify(() => test.answer !== "pending", 2000)
            compare(test.answer, data.answer)
        }

        function test_longMessageScrollsInItsBox() {
            open("x".repeat(5000), true)
            const scroll = Kit.find(T.Overlay.overlay, "messageScroll")
            compare(scroll.width, 300)
            compare(scroll.height, 200)
            verify(scroll.contentHeight > 1000)
            scroll.contentY = scroll.contentHeight - scroll.height
            verify(scroll.contentY > 0)
            mouseClick(Kit.find(T.Overlay.overlay, "confirmButton"))
            tryCompare(test, "answer", true)
        }
    }
}
