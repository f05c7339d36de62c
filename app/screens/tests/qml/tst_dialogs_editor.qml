import QtQuick
import QtQuick.Templates as T
import QtTest
import Veyra.Widgets
import "DialogsTestKit.js" as Kit

Item {
    id: root
    width: 600
    height: 500

    property var items: []
    property bool pairs: false
    property var changes: []

    KeyValueEditor {
        id: editor
        anchors.fill: parent
        title: "Hosts"
        pairs: root.pairs
        items: root.items
        subtitleBuilder: root.pairs ? (item) => item.value : null
        onChange: (list) => { root.changes.push(list); root.items = list }
    }

    TestCase {
        id: test
        name: "DialogsEditor"
        when: windowShown

        function initTestCase() { DialogHost.registerWindow(root.Window.window) }
        function cleanup() { tryVerify(() => Kit.find(T.Overlay.overlay, "dialogTitle") === null, 2000) }
        function item(name) { return Kit.find(T.Overlay.overlay, name) }
        function cards() {
            return Kit.findAll(editor, "editorCard").sort((a, b) => a.y - b.y)
        }
        function start(list, pairs) {
            root.items = []
            tryVerify(() => cards().length === 0, 2000)
            root.pairs = pairs
            root.items = list
            root.changes = []
        }
        function edit(card, key, value) {
            mouseClick(card, 60, card.height / 2)
            tryVerify(() => item("dialogBarrier") !== null && item("dialogBarrier").opacity === 1, 2000)
            compare(item("dialogTitle").text, "Hosts")
            if (key !== null) item("keyField").input.text = key
            item("valueField").input.text = value
            mouseClick(item("confirmButton"))
        }

        function test_editingAPairsKeyToAnExistingKeyKeepsBoth() {
            const given = [{ key: "a", value: "1" }, { key: "b", value: "2" }]
            start(given, true)
            tryVerify(() => cards().length === 2, 2000)
            edit(cards()[1], "a", "2")
            tryCompare(root.changes, "length", 1)
            compare(root.changes[0], [{ key: "a", value: "1" }, { key: "a", value: "2" }])
            compare(given, [{ key: "a", value: "1" }, { key: "b", value: "2" }])  // never changed
        }

        function test_editingTheSecondOfTwoEqualTextsReplacesTheFirst() {
            start(["a", "a"], false)
            tryVerify(() => cards().length === 2, 2000)
            verify(item("keyField") === null)
            edit(cards()[1], null, "z")
            tryCompare(root.changes, "length", 1)
            compare(root.changes[0], ["z", "a"])
        }

        function test_deletingTheOnlyItemShowsNoData() {
            start(["only"], false)
            tryVerify(() => cards().length === 1, 2000)
            mouseClick(Kit.find(cards()[0], "deleteButton"))
            compare(root.changes, [[]])
            tryVerify(() => Kit.find(editor, "emptyText") !== null, 2000)
            compare(Kit.find(editor, "emptyText").text, "No data")
        }

        function test_addAppendsFromEmptyFields() {
            start(["a"], false)
            const add = Kit.find(editor, "addButton")
            const corner = add.mapToItem(root, add.width, add.height)
            compare(corner.x, root.width - 16)
            compare(corner.y, root.height - 16)
            mouseClick(add)
            tryVerify(() => item("valueField") !== null, 2000)
            compare(item("valueField").input.text, "")
            item("valueField").input.text = "b"
            mouseClick(item("confirmButton"))
            tryCompare(root.changes, "length", 1)
            compare(root.changes[0], ["a", "b"])
            tryVerify(() => item("dialogTitle") === null, 2000)
            mouseClick(add)
            tryVerify(() => item("dialogBarrier") !== null && item("dialogBarrier").opacity === 1, 2000)
            mouseClick(root, 4, 4)  // dismissed: no change
            tryVerify(() => item("dialogTitle") === null, 2000)
            compare(root.changes.length, 1)
        }
    }
}
