// Appearance: the Preview card, the theme mode cards, the theme colour tiles and the pure black
// row, then a 64 gap. Every choice is stored at once; the app root re-themes.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Settings

Flickable {
    id: page
    objectName: "themePage"
    readonly property SettingRows rows: SettingRows {}

    // A block: its header 16 below the top, its content 16 below the header.
    component TitledSection: Column {
        id: section
        property string label
        property string icon
        default property alias content: body.data
        InfoHeader {
            width: section.width
            label: section.label
            icon: section.icon
            bottomPadding: 0
        }
        Item {
            id: body
            x: 16
            y: 0
            width: section.width - 32
            height: childrenRect.height
            Item { height: 16; width: 1 }
        }
    }

    function argbColor(n) { return "#" + (n >>> 0).toString(16).padStart(8, "0") }

    contentHeight: column.implicitHeight
    clip: true
    ScrollBar.vertical: CommonScrollBar {}

    Column {
        id: column
        width: page.width

        Item {
            width: column.width
            height: preview.height
            CommonCard {
                id: preview
                objectName: "previewCard"
                x: 16
                width: parent.width - 32
                infoLabel: Texts.preview
                infoIcon: Icons.glyph(0xE3B4)
                Item { objectName: "previewBody"; implicitWidth: 1; implicitHeight: 200 }
            }
        }

        TitledSection {
            width: column.width
            label: Texts.themeMode
            icon: Icons.glyph(0xE1AE)
            Row {
                id: modes
                y: 16
                width: parent.width
                height: 64
                spacing: 16
                Repeater {
                    model: [["auto", "system", 0xE1AB], ["light", "light", 0xE518], ["dark", "dark", 0xE51C]]
                    IconLabelCard {
                        required property var modelData
                        objectName: "mode_" + modelData[1]
                        width: (modes.width - 32) / 3
                        height: 64
                        label: Texts.revision, Texts.localizedText(modelData[0])
                        icon: Icons.glyph(modelData[2])
                        selected: page.rows.themeMode === modelData[1]
                        Accessible.role: Accessible.RadioButton
                        Accessible.checkable: true
                        Accessible.checked: selected
                        pressAction: function () { page.rows.setThemeMode(modelData[1]) }
                    }
                }
            }
        }

        TitledSection {
            width: column.width
            label: Texts.themeColor
            icon: Icons.glyph(0xE17D)
            ListView {
                id: tiles
                objectName: "colorTiles"
                y: 16
                width: parent.width
                height: 88
                orientation: ListView.Horizontal
                spacing: 16
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: page.rows.themeColors
                delegate: ColorSchemeTile {
                    required property var modelData
                    required property int index
                    objectName: "colorTile" + index
                    width: 88
                    height: 88
                    seed: modelData === null ? undefined : page.argbColor(modelData)
                    selected: page.rows.primaryColor === modelData
                    Accessible.role: Accessible.RadioButton
                    Accessible.checkable: true
                    Accessible.checked: selected
                    pressAction: function () { page.rows.setPrimaryColor(modelData) }
                }
            }
        }

        ListItem {
            objectName: "pureBlackItem"
            width: column.width
            leading: Component {
                Text {
                    text: Icons.glyph(0xEB37)
                    font.family: Icons.family
                    font.pixelSize: 24
                    color: Theme.onSurfaceVariant
                }
            }
            title: Texts.pureBlackMode
            delegate: SwitchDelegate {
                value: page.rows.pureBlack
                onChanged: (on) => page.rows.setPureBlack(on)
            }
        }

        Item { width: 1; height: 64 }
    }
}
