// The shared views of Veyra.Widgets side by side: cards with headers, chips, colour tiles,
// subscription usage, cut and fitting labels, emoji text and icons.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Widgets

Rectangle {
    id: scene
    color: Theme.surface
    readonly property string png: "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAALElEQVR4nGOQ63j6Hxn/P8iOggnJMwwDA0jVgC4/HAwY+FgYeAMGPhYG3AAAA3uoHyVE2+0AAAAASUVORK5CYII="
    readonly property string svg: Qt.btoa('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20"><circle cx="10" cy="10" r="9" fill="#E53935"/><rect x="6" y="6" width="8" height="8" fill="#FFFFFF"/></svg>')

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: CommonScrollBar {}

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: scene.width - 32 - 8
            spacing: 12

            GridLayout {
                id: grid
                readonly property bool wide: scene.width >= 800
                readonly property real cellWidth: wide ? (column.width - 24) / 3 : column.width
                columns: wide ? 3 : 1
                columnSpacing: 12
                rowSpacing: 12
                Layout.fillWidth: true

                CommonCard {
                    infoLabel: Texts.trafficUsage
                    infoIcon: Icons.glyph(0xE1B3)
                    pressAction: function () {}
                    Layout.preferredWidth: grid.cellWidth
                    Layout.preferredHeight: 120
                    SubscriptionInfoView {
                        x: 16; y: 16
                        width: parent.width - 32
                        info: ({upload: 1073741824, download: 536870912, total: 10737418240, expire: 0})
                    }
                }
                CommonCard {
                    selected: true
                    infoLabel: "A header label that is much too long to fit in a narrow card"
                    infoIcon: Icons.glyph(0xE3DB)
                    pressAction: function () {}
                    Layout.preferredWidth: grid.cellWidth
                    Layout.preferredHeight: 120
                    Text {
                        x: 16; y: 12
                        text: Format.formatTrafficValue(1536) + " · " + Format.formatTrafficValue(1073741825)
                        font: Theme.bodyMedium
                        color: Theme.onSurface
                    }
                }
                CommonCard {
                    infoLabel: Texts.tun
                    infoIcon: Icons.glyph(0xE5F7)
                    Layout.preferredWidth: grid.cellWidth
                    Layout.preferredHeight: 120
                    EmojiText {
                        x: 16; y: 12
                        width: parent.width - 32
                        text: "🇨🇳 中文 abc 🇺🇸 👩‍💻 1️⃣ © ☺️ a very long line that is cut after two lines of text at this width"
                        maxLines: 2
                    }
                }
            }

            Flow {
                Layout.fillWidth: true
                spacing: 8
                IconLabelCard { label: Texts.systemProxy; icon: Icons.glyph(0xE5A1); pressAction: function () {} }
                IconLabelCard { label: Texts.intranetIP; icon: Icons.glyph(0xE1CB); selected: true; pressAction: function () {} }
                TextCard { label: "Tab"; selected: true; pressAction: function () {} }
                TextCard { label: "List"; pressAction: function () {} }
                CommonChip { label: Texts.upload; avatar: Icons.glyph(0xE695); pressAction: function () {} }
                CommonChip { label: "Delete me"; type: CommonChip.Delete; pressAction: function () {} }
            }

            Flow {
                Layout.fillWidth: true
                spacing: 8
                ColorSchemeTile { selected: true; pressAction: function () {} }
                ColorSchemeTile { seed: "#FF795548"; pressAction: function () {} }
                ColorSchemeTile { seed: "#FF4CAF50"; pressAction: function () {} }
                ColorSchemeTile { seed: "#FFE91E63"; selected: false; pressAction: function () {} }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                UrlIcon { url: "" ; size: 32 }
                UrlIcon { url: "file:///etc/hostname"; size: 32 }
                UrlIcon { url: "data:image/png;base64," + scene.png; size: 32 }
                SiteIcon { image: scene.svg }
                SiteIcon { image: "not base64 %%" }
                SiteIcon { icon: Icons.glyph(0xE5E0) }
                SelectBadge {}
                TooltipText {
                    text: "A fitting label"
                    Layout.fillWidth: true
                }
            }

            FadeThroughBox {
                sourceComponent: Text { text: "Fade-through content"; font: Theme.bodyLarge; color: Theme.onSurface }
            }
            FadeScaleBox {
                Layout.alignment: Qt.AlignRight
                sourceComponent: Rectangle { implicitWidth: 56; implicitHeight: 56; radius: 16; color: Theme.primaryContainer }
            }
            Repeater {
                model: 6
                Rectangle { Layout.fillWidth: true; height: 40; radius: 12; color: Theme.surfaceContainerHigh }
            }
        }
    }
}
