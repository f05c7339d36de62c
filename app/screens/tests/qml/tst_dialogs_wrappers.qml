import QtQuick
import QtQuick.Templates as T
import QtTest
import Veyra.Widgets
import "DialogsTestKit.js" as Kit

Item {
    id: root
    width: 800
    height: 600

    QtObject {
        id: frame
        property bool loading: false
    }

    TestCase {
        id: test
        name: "DialogsWrappers"
        when: windowShown

        property var answer: "pending"

        function initTestCase() { DialogHost.registerWindow(root.Window.window) }
        function init() { answer = "pending" }
        function cleanup() {
            const ok = Kit.find(T.Overlay.overlay, "confirmButton")
            if (ok) mouseClick(ok)
            tryVerify(() => Kit.find(T.Overlay.overlay, "dialogTitle") === null, 2000)
        }
        function item(name) { return Kit.find(T.Overlay.overlay, name) }

        function test_runWithLoading_data() {
            let settle = null
            return [
                { tag: "a value", action: () => 5, answer: 5, title: null },
                { tag: "a throw: the error under tip, none", action: () => { throw new Error("boom") },
                  answer: undefined, title: "tip", text: "Error: boom" },
                { tag: "a rejected promise under the given title",
                  action: () => Promise.reject("boom"), answer: undefined, title: "Export", text: "boom" },
                { tag: "a resolved promise", action: () => Promise.resolve("done"), answer: "done",
                  title: null },
            ]
        }
        function test_runWithLoading(data) {
            DialogHost.runWithLoading(frame, data.action, data.title === "tip" ? "" : (data.title || ""))
                .then((v) => test.answer = v)
            tryVerify(() => test.answer !== "pending", 2000)
            compare(test.answer, data.answer)
            verify(!frame.loading)
            if (data.text) {
                tryVerify(() => item("messageText") !== null, 2000)
                compare(item("dialogTitle").text, data.title)
                compare(item("messageText").text, data.text)
            } else {
                verify(item("dialogTitle") === null)
            }
        }

        function test_loadingWhileAPromisePends() {
            let resolve = null
            DialogHost.runWithLoading(frame, () => new Promise((r) => resolve = r))
                .then((v) => test.answer = v)
            verify(frame.loading)
            resolve(1)
            tryCompare(test, "answer", 1)
            verify(!frame.loading)
        }

        function test_safeRunNotSilentShowsItsTitle() {
            DialogHost.safeRun(() => { throw "bad" }, "T", false).then((v) => test.answer = v)
            tryVerify(() => test.answer !== "pending", 2000)
            compare(test.answer, undefined)
            tryVerify(() => item("dialogTitle") !== null, 2000)
            compare(item("dialogTitle").text, "T")
            compare(item("messageText").text, "bad")
        }

        function test_modernDialogsFromQml() {
            DialogHost.showModernConfirmDialog(confirmContent, "Reset").then((v) => test.answer = v)
            tryVerify(() => item("customContent") !== null, 2000)
            tryVerify(() => item("dialogBarrier").opacity === 1, 2000)
            mouseClick(item("confirmButton"))
            tryCompare(test, "answer", true)
        }
        Component { id: confirmContent; Text { objectName: "customContent"; text: "sure?" } }

        function test_toastShowsTheText() {
            DialogHost.showToast("Copied")
            tryVerify(() => Kit.find(T.Overlay.overlay, "toastText") !== null
                      && Kit.find(T.Overlay.overlay, "toastText").text === "Copied", 2000)
        }
    }
}
