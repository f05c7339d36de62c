// The outbound-mode card: three radio rows (rule, global, direct); the chosen row stores its
// mode in the patch.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

CommonCard {
    id: card
    objectName: "outboundModeCard"
    implicitHeight: 184
    height: 184
    infoLabel: Texts.outboundMode
    infoIcon: Icons.glyph(0xE82A)
    pressAction: () => {}
    OutboundModeModel { id: outbound }
    LayoutMirroring.childrenInherit: true
    Column {
        anchors.fill: parent
        anchors.topMargin: 4
        Repeater {
            model: outbound.modes
            ListItem {
                required property string modelData
                objectName: "mode_" + modelData
                width: card.width
                fill: true
                title: Texts[modelData] || modelData
                titleGap: 8
                delegate: RadioDelegate {
                    value: modelData
                    groupValue: outbound.mode
                    onChanged: (mode) => outbound.choose(mode)
                }
            }
        }
    }
}
