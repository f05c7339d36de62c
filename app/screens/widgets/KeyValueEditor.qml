// Edits a list of texts, or of pairs {key, value} when `pairs` is set: one filled card per item
// (keyed by its text form), "No data" when empty, the add button (0xE047) 16 px from the
// bottom-right corner. A tap on a card edits that item, its delete button removes it; the item
// dialog asks for the value (and the key for pairs). Every change goes out as a new list through
// `change`; the list given is never changed.
import QtQuick
import QtQuick.Templates as T
import Veyra.Widgets

Item {
    id: editor

    property string title
    property var items: []
    property bool pairs: false
    // item -> text for the card's title and subtitle; the subtitle only when set.
    property var titleBuilder: (item) => editor.pairs ? item.key : String(item)
    property var subtitleBuilder: null
    signal change(var items)

    function openDialog(edited) {
        const hasItem = edited !== undefined
        const props = {
            title: editor.title,
            valueField: { label: Texts.value, value: hasItem ? (editor.pairs ? edited.value : String(edited)) : "" }
        }
        if (editor.pairs)
            props.keyField = { label: Texts.key, value: hasItem ? edited.key : "" }
        DialogHost.showCommonDialog(keyValueDialog, props).then((result) => {
            if (result === undefined) return
            editor.change(hasItem ? KeyValueListEdit.edit(editor.items, edited, result)
                                  : KeyValueListEdit.add(editor.items, result))
        })
    }

    KeyValueListModel {
        id: rows
        items: editor.items
    }
    Component {
        id: keyValueDialog
        KeyValueDialog {}
    }

    EmptyPlaceholder {
        anchors.fill: parent
        visible: rows.count === 0
        text: Texts.noData
    }

    ListView {
        id: list
        objectName: "editorList"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        visible: rows.count > 0
        model: rows
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        footer: Item { width: 1; height: 80 }

        delegate: Item {
            id: cardSlot
            required property var item
            required property string itemKey
            objectName: "editorCard"
            width: ListView.view.width
            height: card.height + 16

            CommonCard {
                id: card
                y: 8
                width: parent.width
                height: rowView.implicitHeight
                radius: 12
                pressAction: () => editor.openDialog(cardSlot.item)

                ListItem {
                    id: rowView
                    width: parent.width
                    title: editor.titleBuilder(cardSlot.item)
                    subtitle: editor.subtitleBuilder ? editor.subtitleBuilder(cardSlot.item) : null
                    onTap: editor.openDialog(cardSlot.item)
                    trailing: Component {
                        T.ToolButton {
                            objectName: "deleteButton"
                            implicitWidth: 40
                            implicitHeight: 40
                            Accessible.name: Texts.delete
                            Accessible.role: Accessible.Button
                            onClicked: editor.change(KeyValueListEdit.remove(editor.items, cardSlot.item))
                            contentItem: Text {
                                text: Icons.glyph(0xE1B9)
                                font.family: Icons.family
                                font.pixelSize: 24
                                color: Theme.onSurfaceVariant
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                            }
                            background: Rectangle {
                                radius: 20
                                color: Theme.onSurfaceVariant
                                opacity: parent.down ? 0.12 : parent.hovered ? 0.08 : 0
                            }
                        }
                    }
                }
            }
        }
    }

    T.RoundButton {
        id: addButton
        objectName: "addButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        implicitWidth: 56
        implicitHeight: 56
        Accessible.name: Texts.add
        Accessible.role: Accessible.Button
        onClicked: editor.openDialog(undefined)
        contentItem: Text {
            text: Icons.glyph(0xE047)
            font.family: Icons.family
            font.pixelSize: 24
            color: Theme.onPrimaryContainer
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Item {
            DialogShadow { anchors.fill: fab; radius: fab.radius; elevation: 6; strength: 0.25 }
            Rectangle {
                id: fab
                anchors.fill: parent
                radius: 16
                color: Theme.primaryContainer
                Rectangle {
                    anchors.fill: parent
                    radius: parent.radius
                    color: Theme.onPrimaryContainer
                    opacity: addButton.down ? 0.12 : addButton.hovered ? 0.08 : 0
                }
            }
        }
    }
}
